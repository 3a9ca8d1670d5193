// A log sink for tests that records every line.
#include "support/log_recorder.hpp"

#include <chrono>

namespace test_support {
namespace {

// "YYYY/MM/DD hh:mm:ss " in front of every line.
constexpr size_t prefixLength = 20;

} // namespace

// Collects log lines for tests. The constructor installs the recorder as the log output and the
// destructor clears it. Write appends each line under the mutex and wakes waiters, and the readers
// copy the lines out without their 20-character time prefix.
LogRecorderType::LogRecorderType() {
  platform::SetLogOutput(this);
}

LogRecorderType::~LogRecorderType() {
  platform::SetLogOutput(nullptr);
}

platform::Result<size_t> LogRecorderType::Write(std::string_view p) {
  {
    std::lock_guard lock(mutex);
    lines.emplace_back(p);
  }
  // Notified after the lock is released, so a woken waiter does not block on it again.
  arrived.notify_all();
  return p.size();
}

std::vector<std::string> LogRecorderType::messagesLocked() const {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Lines shorter than the prefix are kept whole. A 26-byte line, the prefix followed by
    // "hello\n", gives "hello".
    std::string message = line.size() >= prefixLength ? line.substr(prefixLength) : line;
    if (!message.empty() && message.back() == '\n')
      message.pop_back();
    out.push_back(std::move(message));
  }
  return out;
}

std::vector<std::string> LogRecorderType::Messages() {
  std::lock_guard lock(mutex);
  return messagesLocked();
}

std::vector<std::string> LogRecorderType::WaitForMessages(size_t count, int timeoutMs) {
  std::unique_lock lock(mutex);
  // The predicate counts every line since the last Clear, including lines that came before the
  // wait began.
  arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [&] { return lines.size() >= count; });
  return messagesLocked();
}

void LogRecorderType::Clear() {
  std::lock_guard lock(mutex);
  lines.clear();
}

} // namespace test_support
