// How many files the process may hold open at once, on POSIX: the soft limit up to the hard one.
#include "platform/open_files.hpp"

#include <cerrno>
#include <sys/resource.h>

namespace platform {

Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return Fail(SysError("getrlimit", "RLIMIT_NOFILE", errno));
  if (limit.rlim_cur == limit.rlim_max)
    return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return Fail(SysError("setrlimit", "RLIMIT_NOFILE", errno));
  return {};
}

} // namespace platform
