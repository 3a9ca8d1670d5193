// The process-wide line logger.
#include "platform/logger.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace platform {
namespace {

// Writes the whole line to standard error, going on after partial writes.
class stderrSinkType final : public LogSinkType {
public:
  // Loops because write may take only part of the line; an interrupted call is retried, while any
  // other error ends the loop with a failure naming stderr.
  Result<size_t> Write(std::string_view p) override {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(STDERR_FILENO, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return Fail(SysError("write", "stderr", errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
};

std::mutex logMutex;
stderrSinkType stderrSink;
// The current sink, read and replaced only under logMutex; it starts at standard error.
LogSinkType* sink = &stderrSink;

void logLine(std::string_view message) {
  // The line is formatted before the lock is taken, so only the write itself is serialised.
  std::string line = FormatLogLine(message, std::time(nullptr));
  std::lock_guard lock(logMutex);
  (void)sink->Write(line);
}

} // namespace

void SetLogOutput(LogSinkType* newSink) {
  std::lock_guard lock(logMutex);
  // Passing null restores standard error rather than leaving no sink.
  sink = newSink != nullptr ? newSink : &stderrSink;
}

std::string FormatLogLine(std::string_view message, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char prefix[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions; n is the prefix length used
  // below.
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n')
    line.push_back('\n');
  return line;
}

void Log(std::string_view message) { logLine(message); }

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  logLine(text);
}

void Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  logLine(text);
  // _Exit ends at once, without running static destructors or flushing stdio; the line went
  // straight to the sink beforehand.
  std::_Exit(1);
}

} // namespace platform
