// The single-instance lock as a Unix socket bound in the abstract namespace.
//
// A name in the abstract namespace (sun_path starting with a NUL byte) has no file behind it:
// nothing is left over after a crash, and the kernel frees the name with the last descriptor.
// Binding an address that is taken fails with EADDRINUSE, which is how another running instance
// shows. The namespace belongs to the network namespace, so separate network namespaces (as the
// tests make) hold separate names.
#include "platform/single_instance.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace platform {

Result<std::optional<InstanceMutexType>> InstanceMutexType::Create(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path)
    return Fail(Errorf("instance name %s is too long", name.c_str()));
  // sun_path[0] stays NUL: the name lives in the abstract namespace, without a trailing NUL.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  UniqueFdType lock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lock.Valid())
    return Fail(SysError("socket", "", errno));
  if (::bind(lock.Get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    if (errno == EADDRINUSE)
      return std::optional<InstanceMutexType>();
    return Fail(SysError("bind", "@" + name, errno));
  }
  return std::optional<InstanceMutexType>(InstanceMutexType(std::move(lock)));
}

} // namespace platform
