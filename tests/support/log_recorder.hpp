// A log sink for tests that records every line, installed as the process-wide sink while it lives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logger.hpp"

namespace test_support {

// Installs itself with platform::SetLogOutput and restores standard error when it goes away.
// Lines are kept as written, date and time prefix included. Safe to read while other threads log.
class LogRecorderType final : public platform::LogSinkType {
public:
  LogRecorderType();
  ~LogRecorderType() override;
  LogRecorderType(const LogRecorderType&) = delete;
  LogRecorderType& operator=(const LogRecorderType&) = delete;

  platform::Result<size_t> Write(std::string_view p) override;

  // The lines so far, each without its "YYYY/MM/DD hh:mm:ss " prefix and its final line feed.
  std::vector<std::string> Messages();

  // Waits until at least count lines have come, for at most timeoutMs; returns the messages
  // (fewer than count when the time ran out).
  std::vector<std::string> WaitForMessages(size_t count, int timeoutMs = 5000);

  // Forgets the lines so far.
  void Clear();

private:
  std::vector<std::string> messagesLocked() const;

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> lines;
};

} // namespace test_support
