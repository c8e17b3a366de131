#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace envfile {

// The assignments of an environment file in the order written; a name may occur more than once,
// and the later value wins when they are applied.
using Entries = std::vector<std::pair<std::string, std::string>>;

// Parses KEY=VALUE text: "#" comment lines, an "export" prefix, "=" or ":" as separator, single-
// and double-quoted values that may span lines, trailing " #" comments on unquoted values, and
// $NAME / ${NAME} references to names assigned earlier in the same text (never to the process
// environment). A carriage return before a newline is ignored. A last line without a separator
// yields an entry with an empty name. Errors: "unexpected character %q in variable name near %q",
// "zero length string", "unterminated quoted value %s", and "references expand to more than
// 1048576 bytes" once references have added that much to the text's values.
std::expected<Entries, platform::Error> ParseEnvFile(std::string_view text);

// Reads and parses the file at `path`. A file that cannot be opened gives "open <path>: <reason>",
// for example "open /etc/os-release: no such file or directory"; one that cannot be read gives
// "read <path>: <reason>".
std::expected<Entries, platform::Error> ReadEnvFile(const std::string& path);

// Reads the file at `path` and, only when all of it parsed, sets every name of it that is not
// present in the process environment (a name set to the empty text is present) to its last value
// in the file. Names the environment cannot hold (empty, or a NUL byte in name or value) are
// skipped. Not safe to call while other threads read the environment.
platform::Status LoadEnvFile(const std::string& path);

}  // namespace envfile
