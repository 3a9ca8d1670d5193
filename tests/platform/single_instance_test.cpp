// The single-instance lock: one holder at a time, freed by Close, not inherited by children.
#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/single_instance.hpp"

namespace {

// A name of this test process's own, so that parallel runs and a running service do not meet.
std::string testName() {
  return "ZelvarionCCompilerTest-" + std::to_string(::getpid());
}

TEST(InstanceMutex, SecondHolderIsToldAndCloseFreesTheName) {
  auto first = platform::InstanceMutexType::Create(testName());
  ASSERT_TRUE(first) << first.error().Text;
  ASSERT_TRUE(first->has_value());

  auto second = platform::InstanceMutexType::Create(testName());
  ASSERT_TRUE(second) << second.error().Text;
  EXPECT_FALSE(second->has_value());

  (*first)->Close();
  auto third = platform::InstanceMutexType::Create(testName());
  ASSERT_TRUE(third) << third.error().Text;
  EXPECT_TRUE(third->has_value());
}

// A compile's child process that outlives the window must not keep the next start out.
TEST(InstanceMutex, ChildProcessesDoNotHoldTheName) {
  auto held = platform::InstanceMutexType::Create(testName());
  ASSERT_TRUE(held && held->has_value());
  pid_t child = -1;
  char sleepPath[] = "/bin/sleep", seconds[] = "30";
  char* argv[] = {sleepPath, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleepPath, nullptr, nullptr, argv, environ), 0);

  (*held)->Close();
  auto again = platform::InstanceMutexType::Create(testName());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(again) << again.error().Text;
  EXPECT_TRUE(again->has_value());
}

TEST(InstanceMutex, OverlongNameIsAnError) {
  auto got = platform::InstanceMutexType::Create(std::string(200, 'z'));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text.find("too long"), std::string::npos);
}

} // namespace
