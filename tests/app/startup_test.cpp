// The service's executable run for real: start-up failures with their texts, streams and exit
// statuses, the command line, the single-instance lock, and a headless run ended by a signal.
//
// Every test runs in a network namespace of its own (made with unshare, which needs root): the
// instance lock is an abstract Unix socket name, which is per network namespace, so runs never
// collide with each other or with a service running on the machine, and the test decides which
// addresses the machine has.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/single_instance.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using childType = test_support::ChildProcessType;
using test_support::WaitUntil;
using namespace std::chrono_literals;

const std::string executable = ZELVARION_EXECUTABLE;

const std::string usage = "Usage of " + executable +
                          ":\n"
                          "  -cache-dir string\n"
                          "    \tCache directory (default \"cache\")\n"
                          "  -log string\n"
                          "    \tLog file for HTTP requests and errors (default \"log.txt\")\n"
                          "  -port string\n"
                          "    \tHTTP server port (default \"8089\")\n";

class StartupTest : public testing::Test {
protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "cannot make a network namespace (needs root): " << std::strerror(errno);
    test_support::LayToolchain(dir.Path());
  }

  // Runs ip(8) in this test's namespace.
  void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    childType c(dir.Path(), argv, "ip");
    ASSERT_EQ(c.Wait(), 0) << c.Stderr();
  }

  // Runs the executable in workDir (by default the test's directory, with the toolchain).
  childType run(const std::vector<std::string>& args, const std::string& tag = "run",
                const fs::path& workDir = {}) {
    std::vector<std::string> argv = {executable};
    argv.insert(argv.end(), args.begin(), args.end());
    return childType(workDir.empty() ? dir.Path() : workDir, argv, tag);
  }

  test_support::TempDirType dir;
};

TEST_F(StartupTest, FailuresBeforeTheWindow) {
  // No address is configured: a start that got past these checks would stop at "No ip list".
  struct Case {
    std::string name;
    std::vector<std::string> removed;
    std::vector<std::string> args;
    int wantStatus;
    std::string wantStderr;
  };
  const Case cases[] = {
      {"linker missing, usage asked for", {"bin/ld.exe"}, {"-h"}, 1, "bin/ld.exe does not exist\n"},
      {"both tools missing",
       {"bin/ld.exe", "bin/as.exe"},
       {"-x"},
       1,
       "bin/ld.exe does not exist\n"},
      {"assembler missing", {"bin/as.exe"}, {}, 1, "bin/as.exe does not exist\n"},
      {"unknown option", {}, {"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {"unknown option after a good one",
       {},
       {"-port", "1", "--bogus=2"},
       2,
       "flag provided but not defined: -bogus\n" + usage},
      {"option without its value", {}, {"-port"}, 2, "flag needs an argument: -port\n" + usage},
      {"three dashes", {}, {"---port", "1"}, 2, "bad flag syntax: ---port\n" + usage},
      {"-h", {}, {"-h"}, 0, usage},
      {"-help", {}, {"-help"}, 0, usage},
      {"--help after an option", {}, {"-log=x.txt", "--help"}, 0, usage},
      {"log file in a missing directory",
       {},
       {"-log", "missing/log.txt"},
       1,
       "Error opening log file: open missing/log.txt: No such file or directory\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path workDir = dir.Path() / c.name;
    test_support::LayToolchain(workDir);
    for (const std::string& tool : c.removed)
      fs::remove(workDir / tool);
    childType child = run(c.args, "run", workDir);
    EXPECT_EQ(child.Wait(), c.wantStatus);
    EXPECT_EQ(child.Stderr(), c.wantStderr);
    EXPECT_EQ(child.Stdout(), "");
    EXPECT_FALSE(fs::exists(workDir / "log.txt"));
  }
}

TEST_F(StartupTest, AnotherInstanceHoldsTheLock) {
  auto held = platform::InstanceMutexType::Create("ZelvarionCCompiler");
  ASSERT_TRUE(held && held->has_value());
  childType child = run({"-h"});
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.Stderr(), "Application is already running\n");
  EXPECT_EQ(child.Stdout(), "");
}

TEST_F(StartupTest, OnlyLoopbackAndIpv6Addresses) {
  ip({"link", "set", "lo", "up"}); // 127.0.0.1 and ::1
  childType child = run({"-log", "made.txt"});
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.Stdout(), "No ip list\n");
  EXPECT_EQ(child.Stderr(), "");
  // The log file is opened before the addresses are listed.
  ASSERT_TRUE(fs::exists(dir.Path() / "made.txt"));
  EXPECT_EQ(fs::file_size(dir.Path() / "made.txt"), 0u);
}

TEST_F(StartupTest, HeadlessRunServesUntilSignalled) {
  ip({"addr", "add", "10.77.0.1/24", "dev", "lo"});
  ip({"link", "set", "lo", "up"});

  struct Case {
    std::string name;
    int signal;
    std::vector<std::string> args;
    std::string port;
    std::string logFile; // empty: none is written
  };
  const Case cases[] = {
      {"SIGTERM, arguments after a non-option ignored",
       SIGTERM,
       {"-port", "9000", "extra", "-x"},
       "9000",
       "log.txt"},
      {"SIGINT, equals signs and two dashes",
       SIGINT,
       {"--port=9001", "-log=own.log"},
       "9001",
       "own.log"},
      {"SIGTERM, log file off", SIGTERM, {"-port", "9002", "-port", "9003", "-log="}, "9003", ""},
  };
  const std::regex lineFormat(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting HTTP server on port )");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string started = "Starting HTTP server on port " + c.port + "\n";
    const fs::path workDir = dir.Path() / c.name;
    test_support::LayToolchain(workDir);
    // The compiler proper is looked for only when a compile runs.
    fs::remove(workDir / "bin" / "cc1.exe");
    childType first = run(c.args, "first", workDir);
    // Headless, the lines that the log view would show go to standard error.
    ASSERT_TRUE(WaitUntil([&] { return first.Stderr().find(started) != std::string::npos; }))
        << first.Stderr();
    test_support::HttpAnswerType answer;
    EXPECT_TRUE(WaitUntil([&] {
      answer = test_support::HttpGet("http://127.0.0.1:" + c.port + "/");
      return answer.Status != 0;
    })) << answer.Error;
    EXPECT_EQ(answer.Status, 200);

    childType second = run({"-port", "9100"}, "second", workDir);
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(second.Stderr(), "Application is already running\n");
    EXPECT_TRUE(first.Running());

    first.Signal(c.signal);
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(first.Stdout(), "");

    if (c.logFile.empty()) {
      EXPECT_FALSE(fs::exists(workDir / "log.txt"));
      continue;
    }
    const fs::path logPath = workDir / c.logFile;
    std::string log = test_support::ReadFile(logPath);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, lineFormat)) << log;
    EXPECT_EQ(m.position(), 0);
    EXPECT_EQ(log.substr(m.length()), c.port + "\n");
    // The file receives exactly the lines the view does.
    EXPECT_NE(first.Stderr().find(log), std::string::npos);
    EXPECT_EQ(fs::status(logPath).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
  }
}

TEST_F(StartupTest, LogFileIsAppendedAcrossRuns) {
  ip({"addr", "add", "10.77.0.1/24", "dev", "lo"});
  test_support::WriteFile(dir.Path() / "log.txt", "earlier line\n");
  for (int i = 0; i < 2; i++) {
    childType child = run({"-port", "9000"});
    ASSERT_TRUE(WaitUntil([&] {
      return child.Stderr().find("Starting HTTP server on port 9000\n") != std::string::npos;
    }));
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
  }
  std::string log = test_support::ReadFile(dir.Path() / "log.txt");
  EXPECT_TRUE(log.starts_with("earlier line\n")) << log;
  EXPECT_TRUE(std::regex_match(
      log,
      std::regex(
          R"(earlier line\n(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting HTTP server on port 9000\n){2})")))
      << log;
}

} // namespace
