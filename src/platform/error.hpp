// Error value carried beside results: a plain text built once from a fixed format.
#pragma once

#include <cstdarg>
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// An error is its text; callers pass it on unchanged.
struct Error {
  std::string Text;
};

template <typename T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// printf-style formatting into a std::string. Arguments are inserted once, so a "%" inside an
// inserted text is never read as a format.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* format, va_list args);

// Error built with Sprintf.
Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text of a failed system call: "<op> <path>: <system message>", or "<op>: <system message>"
// when path is empty.
Error SysError(std::string_view op, std::string_view path, int errnum);

// text in double quotes, with backslash escapes for quotes, backslashes and control bytes.
std::string Quote(std::string_view text);

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

} // namespace platform
