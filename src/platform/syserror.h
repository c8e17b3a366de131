#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/error.h"

namespace platform {

// The operating system's text for an errno value, in lower case as it reads inside a longer
// message: "no such file or directory", "permission denied", "exec format error".
std::string ErrnoText(int errnum);

// "<op> <path>: <errno text>", for example "open /etc/os-release: no such file or directory".
Error PathError(const std::string& op, const std::string& path, int errnum);

// A file's permission bits as chmod writes them: "0755".
std::string ModeText(unsigned mode);

// The whole content of a file. A file that cannot be opened gives "open <path>: <reason>", one that
// cannot be read "read <path>: <reason>", one that holds more than `maxBytes` bytes
// "read <path>: larger than <maxBytes> bytes" (reading stops there).
std::expected<std::string, Error> ReadFile(const std::string& path,
                                           std::size_t maxBytes = SIZE_MAX);

}  // namespace platform
