#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace users {

// The name of the first entry of the passwd file at `passwdPath` whose user-id field is `uid` in
// decimal. Comment and blank lines are skipped; an entry counts only with at least seven
// colon-separated fields, numeric user and group ids, and a name that is neither empty nor begins
// with "+" or "-". No other name service is asked.
//
// When the file has no such entry or cannot be read, the name is the value of USER, provided USER
// and HOME are both set and not empty; otherwise the error names the variables that must be set,
// e.g. "user: unable to find user for uid 1000: $HOME is not set".
std::expected<std::string, platform::Error> CurrentUserName(const std::string& passwdPath,
                                                            uid_t uid);

// The same for the process's real user id and "/etc/passwd".
std::expected<std::string, platform::Error> CurrentUserName();

}  // namespace users
