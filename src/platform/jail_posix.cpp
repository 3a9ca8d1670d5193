// Jails on Linux: bubblewrap for the namespaces and the file system view, prlimit inside it for
// the resource limits.
#include "platform/jail.hpp"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path.hpp"

namespace platform {

namespace {

const std::string systemBwrap = "/usr/bin/bwrap";
// Under /usr, so that the jail itself holds it. It runs inside the jail because the process
// count is kept per user namespace: a limit set outside would also count every process the
// user has on the host, and the jail could not even be made.
const std::string prlimitPath = "/usr/bin/prlimit";

// The top-level directories a program's loader and libraries come from besides /usr. On a merged
// system they are links into /usr and are made as the same links; otherwise they are bound.
const char* const systemTops[] = {"/bin", "/lib", "/lib64"};

void append(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
}

std::string absolutePath(const std::string& cwd, const std::string& path) {
  return path.starts_with('/') ? CleanPath(path) : JoinPath(cwd, path);
}

// The jailer's command line that runs argv inside jail with cwd as its working directory. The
// order matters: the fresh /tmp goes first, so that paths bound below it (a working directory
// under /tmp) are not covered by it, and the skeleton becomes read-only last.
std::vector<std::string> jailArgv(const std::string& bwrapPath,
                                  const std::vector<std::string>& argv, const JailType& jail,
                                  const std::string& cwd) {
  std::vector<std::string> args = {bwrapPath,       "--unshare-all", "--die-with-parent",
                                   "--new-session", "--ro-bind",     "/usr",
                                   "/usr"};
  for (const char* top : systemTops) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(top, ec);
    if (ec)
      continue;
    if (std::filesystem::is_symlink(status)) {
      const std::filesystem::path target = std::filesystem::read_symlink(top, ec);
      if (!ec)
        append(args, {"--symlink", target.string(), top});
    } else if (std::filesystem::is_directory(status)) {
      append(args, {"--ro-bind", top, top});
    }
  }
  // No /proc: it would hand out the tools' environment and the host's mount table.
  append(args, {"--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache", "--dev", "/dev", "--tmpfs",
                "/tmp", "--dir", cwd});
  for (const std::string& path : jail.ReadOnly) {
    const std::string abs = absolutePath(cwd, path);
    append(args, {"--ro-bind-try", abs, abs});
  }
  for (const std::string& path : jail.Writable) {
    const std::string abs = absolutePath(cwd, path);
    append(args, {"--bind-try", abs, abs});
  }
  append(args, {"--remount-ro", "/", "--chdir", cwd, "--", prlimitPath,
                "--cpu=" + std::to_string(jail.Limits.CpuSeconds),
                "--as=" + std::to_string(jail.Limits.AddressSpaceBytes),
                "--fsize=" + std::to_string(jail.Limits.FileSizeBytes),
                "--nproc=" + std::to_string(jail.Limits.Processes),
                // A process killed by its limits leaves no core dump behind.
                "--core=0", "--"});
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

// The jailer and prlimit say why they could not run a program on the standard error that the
// program itself would have written to, and that would pass their words off as the program's.
// A program that cannot be run is refused here, before anything starts, as a spawn refuses it.
Status checkExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return Fail(SysError("exec", path, EACCES));
  if (access(path.c_str(), X_OK) != 0)
    return Fail(SysError("exec", path, errno));
  return {};
}

ProcessResultType runJailed(const std::string& bwrapPath, const std::vector<std::string>& argv,
                            ProcessStdoutType stdoutTo, const JailType& jail) {
  ProcessResultType result;
  if (argv.empty()) {
    result.ExitStatus = Fail(Error{"jail: empty argument vector"});
    return result;
  }
  if (Status ok = checkExecutable(argv.front()); !ok) {
    result.ExitStatus = Fail(ok.error());
    return result;
  }
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    result.ExitStatus = Fail(SysError("getcwd", "", ec.value()));
    return result;
  }
  return RunProcess(jailArgv(bwrapPath, argv, jail, cwd.string()), stdoutTo);
}

} // namespace

Status ProbeJail(const std::string& bwrapPath) {
  for (const std::string& tool : {bwrapPath, prlimitPath})
    if (access(tool.c_str(), X_OK) != 0)
      return Fail(SysError("access", tool, errno));
  ProcessResultType run = runJailed(bwrapPath, {"/usr/bin/true"}, PROCESS_STDOUT_NULL, {});
  if (!run.ExitStatus)
    return Fail(run.ExitStatus.error());
  if (*run.ExitStatus != 0) {
    std::string said = run.Stderr.substr(0, run.Stderr.find('\n'));
    if (said.empty())
      said = "no message";
    return Fail(Errorf("probe run exited with status %d: %s", *run.ExitStatus, said.c_str()));
  }
  return {};
}

const Status& JailReady() {
  static const Status ready = ProbeJail(systemBwrap);
  return ready;
}

ProcessResultType RunJailedProcess(const std::vector<std::string>& argv, ProcessStdoutType stdoutTo,
                                   const JailType& jail) {
  return runJailed(systemBwrap, argv, stdoutTo, jail);
}

} // namespace platform
