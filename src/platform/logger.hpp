// The process-wide line logger: one lock, one sink, a local date and time in front of each line.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// A byte sink for whole log lines. Write is called once per line, under the logger's lock, so it
// is never entered twice at once; its result is dropped by the logger.
class LogSinkType {
public:
  virtual ~LogSinkType() = default;
  virtual Result<size_t> Write(std::string_view p) = 0;
};

// Replaces standard error as the sink. The sink is not owned and must live until the process ends.
void SetLogOutput(LogSinkType* sink);

// Logs message verbatim as one line.
void Log(std::string_view message);

// Logs a printf-style message as one line.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs a printf-style message, then ends the process with status 1.
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line for message at the given time: "YYYY/MM/DD hh:mm:ss message", with a line feed added
// unless message already ends with one.
std::string FormatLogLine(std::string_view message, std::time_t when);

} // namespace platform
