#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// The operating system's text for an errno value, starting in lower case as system tools print it
// inside a longer message: "no such file or directory", "permission denied".
std::string ErrnoText(int errnum);

// "<op> <path>: <errno text>", for example "open /etc/os-release: no such file or directory".
Error PathError(const std::string& op, const std::string& path, int errnum);

}  // namespace platform
