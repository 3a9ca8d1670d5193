// File system operations with the product's modes and error texts.
#include "platform/file_system.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace platform {

// A directory that already exists succeeds, and an existing non-directory fails with the ENOTDIR
// text; otherwise parents are made first.
Status MakeDirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return {};
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  // Trailing slashes are skipped when the parent is found: "a/b//" gives the parent "a".
  size_t end = dir.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  // A slash at index 0 means the parent is "/", and no slash means a single relative component;
  // both stop the recursion.
  if (slash != std::string::npos && slash > 0) {
    if (auto made = MakeDirAll(dir.substr(0, slash), mode); !made)
      return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return {};
    return Fail(SysError("mkdir", dir, err));
  }
  return {};
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    // Partial writes are resumed from where they stopped, and EINTR is retried; empty bytes
    // succeed without a call.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Fail(SysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WriteWholeFile(const std::string& path, std::string_view data, mode_t mode) {
  // An existing file is truncated; mode applies only when the file is created.
  UniqueFdType fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid())
    return Fail(SysError("open", path, errno));
  if (auto written = WriteAll(fd.Get(), data, path); !written)
    return written;
  // Release hands the descriptor to close, so the UniqueFdType does not close it again, and a
  // close failure is reported.
  if (::close(fd.Release()) != 0)
    return Fail(SysError("close", path, errno));
  return {};
}

bool IsMissing(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0)
    return false;
  // Only ENOENT and ENOTDIR mean missing; any other stat failure, such as EACCES, answers false.
  return errno == ENOENT || errno == ENOTDIR;
}

} // namespace platform
