// A move-only owner of a POSIX file descriptor.
#pragma once

#include <unistd.h>
#include <utility>

namespace platform {

// Owns one file descriptor and closes it when it goes away; -1 means none.
class UniqueFdType {
public:
  UniqueFdType() = default;
  explicit UniqueFdType(int fd) : fd(fd) {}
  ~UniqueFdType() { Reset(); }
  UniqueFdType(UniqueFdType&& other) noexcept : fd(other.Release()) {}
  UniqueFdType& operator=(UniqueFdType&& other) noexcept {
    if (this != &other)
      Reset(other.Release());
    return *this;
  }
  UniqueFdType(const UniqueFdType&) = delete;
  UniqueFdType& operator=(const UniqueFdType&) = delete;

  int Get() const { return fd; }
  bool Valid() const { return fd >= 0; }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd, -1); }

  // Closes the descriptor held, if any, and takes newFd.
  void Reset(int newFd = -1) {
    if (fd >= 0)
      ::close(fd);
    fd = newFd;
  }

private:
  int fd = -1;
};

} // namespace platform
