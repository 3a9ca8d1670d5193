// Tests of child processes: exit status, standard streams, start failures.
#include "platform/process.hpp"

#include <csignal>
#include <filesystem>
#include <pthread.h>

#include <gtest/gtest.h>

#include "support/work_dir.hpp"

namespace {

using platform::PROCESS_STDOUT_INHERIT;
using platform::PROCESS_STDOUT_NULL;
using platform::RunProcess;

// The script goes to /bin/sh -c; standard output goes to null unless the caller asks otherwise.
platform::ProcessResultType runShell(const std::string& script,
                                     platform::ProcessStdoutType stdoutTo = PROCESS_STDOUT_NULL) {
  return RunProcess({"/bin/sh", "-c", script}, stdoutTo);
}

TEST(RunProcess, ReportsExitStatusAndStandardError) {
  struct Case {
    const char* name;
    std::string script;
    int wantStatus;
    std::string wantStderr;
  };
  // Standard output is not captured ("out" is absent). Standard error is kept byte for byte, even
  // without a final line feed. A signal ends with 128 plus its number, e.g. 143 for SIGTERM.
  const Case cases[] = {
      {"success", "exit 0", 0, ""},
      {"failure with messages", "echo one >&2; echo out; printf 'two' >&2; exit 3", 3, "one\ntwo"},
      {"ended by a signal", "echo bye >&2; kill -TERM $$", 128 + SIGTERM, "bye\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ProcessResultType got = runShell(c.script);
    ASSERT_TRUE(got.ExitStatus) << got.ExitStatus.error().Text;
    EXPECT_EQ(*got.ExitStatus, c.wantStatus);
    EXPECT_EQ(got.Stderr, c.wantStderr);
  }
}

// A child that writes far more than a pipe holds only finishes if its standard error is read
// while it runs.
TEST(RunProcess, ReadsMegabytesOfStandardErrorToTheEnd) {
  // 6,000,000 zero bytes plus "end\n" make the 6,000,004 bytes checked below.
  platform::ProcessResultType got = runShell("head -c 6000000 /dev/zero >&2; echo end >&2; exit 1");
  ASSERT_TRUE(got.ExitStatus) << got.ExitStatus.error().Text;
  EXPECT_EQ(*got.ExitStatus, 1);
  ASSERT_EQ(got.Stderr.size(), 6000004u);
  EXPECT_EQ(got.Stderr.substr(6000000), "end\n");
}

TEST(RunProcess, StandardInputIsNullAndStandardOutputAsAsked) {
  // The target of this process's own standard output, read from /proc, is what the inherited case
  // expects the child to see.
  const std::string ownStdout = std::filesystem::read_symlink("/proc/self/fd/1").string();
  struct Case {
    const char* name;
    platform::ProcessStdoutType stdoutTo;
    std::string want;
  };
  const Case cases[] = {
      {"null", PROCESS_STDOUT_NULL, "/dev/null\n/dev/null\n"},
      {"inherited", PROCESS_STDOUT_INHERIT, "/dev/null\n" + ownStdout + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell writes the targets of its descriptors 0 and 1 to standard error. Standard input is
    // /dev/null in both cases.
    platform::ProcessResultType got =
        runShell("in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
                 "echo \"$in\" >&2; echo \"$out\" >&2",
                 c.stdoutTo);
    ASSERT_TRUE(got.ExitStatus) << got.ExitStatus.error().Text;
    EXPECT_EQ(got.Stderr, c.want);
  }
}

// A thread that blocks signals for its own handling must not pass that on: a tool that cannot
// be ended by SIGTERM would outlive the service.
TEST(RunProcess, ChildStartsWithNoBlockedSignals) {
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // Blocks SIGTERM and SIGINT in this thread only for the spawn. The mask is restored before any
  // ASSERT can return early.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  platform::ProcessResultType got = runShell("grep SigBlk /proc/self/status >&2");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(got.ExitStatus) << got.ExitStatus.error().Text;
  // An all-zero SigBlk line means the child's signal mask is empty.
  EXPECT_EQ(got.Stderr, "SigBlk:\t0000000000000000\n");
}

TEST(RunProcess, ToolThatCannotStartIsAnError) {
  test_support::WorkDirType work;
  test_support::WriteFile("bin/plain.txt", "not a program\n");
  test_support::WriteFile("bin/noshebang.exe", "exit 0\n");
  // Executable but with no interpreter line. The case expects a start error, not a run through a
  // shell.
  std::filesystem::permissions("bin/noshebang.exe", std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    std::string path;
  };
  // Each path is used as given; "sh" is not searched for in PATH.
  const Case cases[] = {
      {"missing", "bin/missing.exe"},
      {"not executable", "bin/plain.txt"},
      {"no interpreter line", "bin/noshebang.exe"},
      {"a name is not looked up in PATH", "sh"},
      {"a directory", "bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ProcessResultType got = RunProcess({c.path, "-c", "exit 0"}, PROCESS_STDOUT_NULL);
    ASSERT_FALSE(got.ExitStatus);
    // rfind with position 0 tests for a prefix: the message must start with "posix_spawn <path>:
    // ".
    EXPECT_EQ(got.ExitStatus.error().Text.rfind("posix_spawn " + c.path + ": ", 0), 0u)
        << got.ExitStatus.error().Text;
    // No child ran, so nothing was captured.
    EXPECT_EQ(got.Stderr, "");
  }
}

TEST(RunProcess, EmptyArgumentVectorIsAnError) {
  platform::ProcessResultType got = RunProcess({}, PROCESS_STDOUT_NULL);
  ASSERT_FALSE(got.ExitStatus);
  EXPECT_EQ(got.ExitStatus.error().Text, "posix_spawn: empty argument vector");
}

} // namespace
