// The single-instance lock: a system-wide name that one process at a time can hold.
#pragma once

#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

// A held instance name. The system frees it when the process ends, however it ends; Close gives
// it back earlier. Child processes do not inherit it.
class InstanceMutexType {
public:
  // Takes the name. Returns std::nullopt when another process holds it already, and an error
  // (the system call and its reason) when it cannot be taken for any other reason.
  static Result<std::optional<InstanceMutexType>> Create(const std::string& name);

  // Gives the name back; also done when the object goes away.
  void Close() { lock.Reset(); }

private:
  explicit InstanceMutexType(UniqueFdType lock) : lock(std::move(lock)) {}

  UniqueFdType lock;
};

} // namespace platform
