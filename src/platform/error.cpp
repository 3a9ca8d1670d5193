// Formatting of error texts.
#include "platform/error.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace platform {
// The first pass formats into a stack buffer through a copy, because a va_list can be read only
// once. A longer result, 300 bytes say, is formatted a second time with the original args into a
// string of exactly 300 bytes; the size passed is 301 to leave room for the terminator.
std::string VSprintf(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  // On an encoding error the format text itself is returned, unformatted.
  if (n < 0)
    return std::string(format);
  if (static_cast<size_t>(n) < sizeof small)
    return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VSprintf(format, args);
  va_end(args);
  return out;
}

Error Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Error e{VSprintf(format, args)};
  va_end(args);
  return e;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // The GNU form of strerror_r may return a static text instead of filling buf, so msg is used and
  // buf is not.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += msg;
  return Error{std::move(text)};
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      // Other control bytes and DEL become "\x" with two lower-case hex digits, 0x01 giving
      // "\x01"; bytes from 0x80 up are copied unchanged.
      if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  out += '"';
  return out;
}

} // namespace platform
