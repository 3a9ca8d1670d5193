// Child processes for tests that run the service's executable (or a tool) for real.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>
#include <thread>

namespace test_support {

// A child process in dir with standard output and error going to files there (tag.stdout,
// tag.stderr), without a display, so the service runs headless. The destructor kills and reaps
// a child still running.
class ChildProcessType {
public:
  ChildProcessType(const std::filesystem::path& dir, const std::vector<std::string>& argv,
                   const std::string& tag);
  ~ChildProcessType();
  ChildProcessType(const ChildProcessType&) = delete;
  ChildProcessType& operator=(const ChildProcessType&) = delete;

  bool Running();
  // The exit status (128 + the signal's number when a signal ended it). A child still running
  // after limit is killed and the test fails.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Signal(int sig);
  pid_t Pid() const { return pid; }
  std::string Stdout() const;
  std::string Stderr() const;

private:
  std::filesystem::path outPath, errPath;
  pid_t pid = -1;
  bool exited = false;
  int status = -1;
};

// Polls every 20 ms until ready() holds; false after limit.
template <typename Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs a command (no shell) in dir and waits for it; fails the test on a non-zero status.
void RunChecked(const std::filesystem::path& dir, const std::vector<std::string>& argv);

} // namespace test_support
