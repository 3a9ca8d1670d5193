// The machine's IPv4 addresses, as the address label shows them.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace platform {

// The IPv4 addresses of every interface in the system's order, whatever the interface's state,
// in dotted decimal form; loopback addresses (127.x.x.x) and IPv6 addresses are left out,
// IPv4-mapped IPv6 addresses count as IPv4, duplicates stay. The list may be empty. Fails with
// "failed to get interfaces: <reason>" when the interfaces cannot be listed.
Result<std::vector<std::string>> getIpList();

} // namespace platform
