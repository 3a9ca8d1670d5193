// The log line format and the replaceable sink.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/logger.hpp"

namespace {

// Keeps each Write call as one element, so Lines counts writes; a line split across two writes
// would show up as two entries.
struct recordingSinkType final : platform::LogSinkType {
  std::vector<std::string> Lines;
  platform::Result<size_t> Write(std::string_view p) override {
    Lines.emplace_back(p);
    return p.size();
  }
};

TEST(FormatLogLine, DateTimePrefixAndSingleLineFeed) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 3;
  t.tm_sec = 7;
  // mktime reads t as local time and works out daylight saving itself. The expected prefix repeats
  // these same fields.
  t.tm_isdst = -1;
  std::time_t when = std::mktime(&t);
  struct Case {
    std::string message;
    std::string want;
  };
  // One trailing line feed is not doubled, and one is added when it is missing. Inner line feeds
  // are kept. The embedded NUL survives, so the expected text is built with an explicit length of
  // 24.
  const Case cases[] = {
      {"Starting HTTP server on port 8089", "2025/03/05 14:03:07 Starting HTTP server on port 8089\n"},
      {"abc\n", "2025/03/05 14:03:07 abc\n"},
      {"", "2025/03/05 14:03:07 \n"},
      {"a\nb", "2025/03/05 14:03:07 a\nb\n"},
      {std::string("x\0y", 3), std::string("2025/03/05 14:03:07 x\0y\n", 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(platform::FormatLogLine(c.message, when), c.want);
  }
}

TEST(Logger, PercentInMessageIsVerbatimAndLinesDoNotInterleave) {
  recordingSinkType sink;
  platform::SetLogOutput(&sink);
  // Log takes the message verbatim, so %d, %s and %n are written as they are and nothing is
  // formatted.
  platform::Log("10.0.0.5 [error] invalid name:a%db%s%n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++)
        platform::Logf("task %d line %d", t, i);
    });
  for (auto& th : threads)
    th.join();
  // Resets the global sink before any assertion can end the test, so the logger never keeps a
  // pointer to this local sink.
  platform::SetLogOutput(nullptr);

  // 1 direct line plus 4 threads × 200 lines = 801 writes.
  ASSERT_EQ(sink.Lines.size(), 801u);
  EXPECT_TRUE(sink.Lines[0].ends_with(" 10.0.0.5 [error] invalid name:a%db%s%n\n"));
  // Each later write must match exactly one whole record, so two threads' text mixed into one
  // write would fail the match.
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d task \d line \d+\n)");
  for (size_t i = 1; i < sink.Lines.size(); i++)
    EXPECT_TRUE(std::regex_match(sink.Lines[i], line)) << sink.Lines[i];
}

} // namespace
