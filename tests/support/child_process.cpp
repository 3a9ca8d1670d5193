// Child processes for tests.
#include "support/child_process.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace test_support {
namespace {

// A missing file reads as empty, e.g. when the constructor could not create it.
std::string readIfThere(const std::filesystem::path& path) {
  return std::filesystem::exists(path) ? ReadFile(path) : std::string();
}

} // namespace

ChildProcessType::ChildProcessType(const std::filesystem::path& dir,
                                   const std::vector<std::string>& argv, const std::string& tag)
    : outPath(dir / (tag + ".stdout")), errPath(dir / (tag + ".stderr")) {
  // The pointers point into argv's strings. They stay valid because execvp runs inside this
  // constructor call, in the forked copy of the memory.
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Made before the child starts, so that no reader sees an earlier run's output.
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // O_CLOEXEC keeps the files from reaching the program under their own numbers. Only the copies
  // on 1 and 2 made by dup2 survive the exec.
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid = ::fork();
  // Exit status 126 means the child failed to set up (an open, dup2 or chdir failed). 127 means
  // execvp, which searches PATH, failed. Wait can tell both apart from the program's own statuses.
  if (pid == 0) {
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0)
      ::_exit(126);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    ::umask(022);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
}

// Only a child that Running has not yet reaped is killed, and it is then reaped here.
ChildProcessType::~ChildProcessType() {
  if (pid > 0 && !exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// Polls without blocking. Once the child is reaped, its status is kept and waitpid is not called
// again. A signal gives 128 plus its number, e.g. 137 for SIGKILL.
bool ChildProcessType::Running() {
  if (!exited) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      exited = true;
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
  }
  return !exited;
}

// Checks every 10 ms. After the limit it sends SIGKILL and waits with no limit for the reap, so
// the status returned is the killed one (137).
int ChildProcessType::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (Running()) {
    ADD_FAILURE() << "child still running after " << limit.count() << " ms; killed";
    ::kill(pid, SIGKILL);
    while (Running())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

void ChildProcessType::Signal(int sig) {
  ::kill(pid, sig);
}
std::string ChildProcessType::Stdout() const {
  return readIfThere(outPath);
}
std::string ChildProcessType::Stderr() const {
  return readIfThere(errPath);
}

// Output goes to command.stdout and command.stderr in dir, replacing those of any earlier call. On
// failure the test message shows argv[0] and the child's standard error.
void RunChecked(const std::filesystem::path& dir, const std::vector<std::string>& argv) {
  ChildProcessType c(dir, argv, "command");
  EXPECT_EQ(c.Wait(), 0) << argv[0] << ": " << c.Stderr();
}

} // namespace test_support
