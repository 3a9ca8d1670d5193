// The address filter behind getIpList, over the list that getifaddrs(3) returns.
#pragma once

#include <string>
#include <vector>

struct ifaddrs;

namespace platform {

// The addresses of list that getIpList keeps, in list order.
std::vector<std::string> IpListFromInterfaces(const ifaddrs* list);

} // namespace platform
