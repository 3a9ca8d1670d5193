// The machine's IPv4 addresses from getifaddrs(3).
#include "platform/ip_list_posix.hpp"
#include "platform/ip_list.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>

namespace platform {
namespace {

// Lets unique_ptr hand the whole getifaddrs list back with freeifaddrs, so getIpList frees it on
// every return path.
struct ifaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::string dotted(const unsigned char* b) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

} // namespace

std::vector<std::string> IpListFromInterfaces(const ifaddrs* list) {
  std::vector<std::string> ips;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Some interfaces carry no address, and reading sa_family through a null pointer would crash.
    if (ifa->ifa_addr == nullptr)
      continue;
    const unsigned char* v4 = nullptr;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a6))
        v4 = a6.s6_addr + 12;
    }
    if (v4 == nullptr || v4[0] == 127)
      continue;
    ips.push_back(dotted(v4));
  }
  return ips;
}

Result<std::vector<std::string>> getIpList() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0)
    return Fail(
        Errorf("failed to get interfaces: %s", SysError("getifaddrs", "", errno).Text.c_str()));
  std::unique_ptr<ifaddrs, ifaddrsDeleter> list(raw);
  return IpListFromInterfaces(list.get());
}

} // namespace platform
