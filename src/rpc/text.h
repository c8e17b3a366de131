#pragma once

#include <string>

#include "rpc/logs.pb.h"

namespace rpc {

// The text form of a line: the Protocol Buffers text format on one line, as the full runtime
// prints it (fields in number order, a field at its zero value left out, strings in double quotes
// with \n \r \t \" \' \\ escaped and every other byte outside printable ASCII as a three-digit
// octal escape), e.g. `timestamp: 1700000000 line: "done" pipe: "stdout"`.
std::string TextForm(const LogLine& line);

}  // namespace rpc
