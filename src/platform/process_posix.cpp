// Child processes on POSIX: posix_spawn with file actions, standard error through a pipe.
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace platform {

namespace {

// The file actions and attributes of one spawn, destroyed with it.
class SpawnSetupType {
public:
  SpawnSetupType() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetupType() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetupType(const SpawnSetupType&) = delete;
  SpawnSetupType& operator=(const SpawnSetupType&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Prepares the child's standard streams and signal state. The pipe's write end is duplicated
// first, so that opening the null device on 0 or 1 cannot replace it when the pipe itself got a
// low descriptor number.
int setUpSpawn(SpawnSetupType& setup, int stderrFd, ProcessStdoutType stdoutTo) {
  if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, stderrFd, STDERR_FILENO))
    return rc;
  if (int rc =
          posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
    return rc;
  if (stdoutTo == PROCESS_STDOUT_NULL) {
    if (int rc = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null",
                                                  O_WRONLY, 0))
      return rc;
  }
  // The child gets its three standard streams and nothing else. Libraries open descriptors
  // without close-on-exec (Asio's listening and client sockets, libcurl's connections), and a
  // tool that held them would keep clients waiting for the end of their answers, and the port
  // taken after this process ended.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1))
    return rc;
  // The tool starts with no blocked signals and default dispositions, whatever the thread that
  // starts it has set up for itself.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int rc = posix_spawnattr_setsigmask(&setup.attr, &none))
    return rc;
  if (int rc = posix_spawnattr_setsigdefault(&setup.attr, &all))
    return rc;
  return posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

} // namespace

ProcessResultType RunProcess(const std::vector<std::string>& argv, ProcessStdoutType stdoutTo) {
  ProcessResultType result;
  if (argv.empty()) {
    result.ExitStatus = Fail(Error{"posix_spawn: empty argument vector"});
    return result;
  }
  const std::string& path = argv.front();

  // Both ends are close-on-exec, so that a child started at the same time by another thread
  // never holds the write end and delays the end of this child's standard error.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.ExitStatus = Fail(SysError("pipe2", "", errno));
    return result;
  }
  UniqueFdType readEnd(fds[0]);
  UniqueFdType writeEnd(fds[1]);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnSetupType setup;
    int rc = setUpSpawn(setup, writeEnd.Get(), stdoutTo);
    if (rc == 0)
      rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) {
      result.ExitStatus = Fail(SysError("posix_spawn", path, rc));
      return result;
    }
  }
  writeEnd.Reset();

  // Read to the end while the child runs, so that a child with much to say never blocks on a
  // full pipe.
  int readErrno = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(readEnd.Get(), buf, sizeof buf);
    if (n > 0) {
      result.Stderr.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readErrno = errno;
      break;
    }
  }
  // Closing the read end first means a child still writing after a failed read gets EPIPE
  // instead of blocking, so the wait below ends.
  readEnd.Reset();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.ExitStatus = Fail(SysError("waitpid", path, errno));
      return result;
    }
  }
  if (readErrno != 0)
    result.ExitStatus = Fail(SysError("read standard error of", path, readErrno));
  else if (WIFEXITED(status))
    result.ExitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.ExitStatus = 128 + WTERMSIG(status);
  else
    result.ExitStatus = Fail(Errorf("waitpid %s: unexpected status %d", path.c_str(), status));
  return result;
}

} // namespace platform
