#include "platform/syserror.h"

#include <cstring>

namespace platform {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(const std::string& op, const std::string& path, int errnum) {
  return Error(op + " " + path + ": " + ErrnoText(errnum));
}

}  // namespace platform
