// The address filter behind getIpList, over an interface list as getifaddrs(3) gives it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <deque>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "platform/ip_list_posix.hpp"

namespace {

// Builds a linked interface list; the entries live as long as the builder.
class interfacesType {
public:
  // ASSERT_EQ in a void helper only returns from the helper; the test itself goes on.
  void V4(const char* name, const char* address) {
    sockaddr_in& a = v4.emplace_back();
    a.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, address, &a.sin_addr), 1);
    add(name, reinterpret_cast<sockaddr*>(&a));
  }
  void V6(const char* name, const char* address) {
    sockaddr_in6& a = v6.emplace_back();
    a.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, address, &a.sin6_addr), 1);
    add(name, reinterpret_cast<sockaddr*>(&a));
  }
  void Other(const char* name, sa_family_t family) {
    sockaddr& a = other.emplace_back();
    a.sa_family = family;
    add(name, &a);
  }
  void NoAddress(const char* name) { add(name, nullptr); }

  // Links the entries only when called, so call it after the last add. The last entry's ifa_next
  // stays null because emplace_back value-initialises each ifaddrs.
  const ifaddrs* List() {
    for (size_t i = 0; i + 1 < entries.size(); i++)
      entries[i].ifa_next = &entries[i + 1];
    return entries.empty() ? nullptr : &entries.front();
  }

private:
  void add(const char* name, sockaddr* addr) {
    ifaddrs& e = entries.emplace_back();
    // The name is stored as a bare pointer, so it must outlive the list; the tests pass string
    // literals.
    e.ifa_name = const_cast<char*>(name);
    e.ifa_addr = addr;
  }

  // Deques, because emplace_back on a deque never moves existing elements. The pointers kept in
  // ifa_addr and ifa_next therefore stay valid as more entries are added.
  std::deque<ifaddrs> entries;
  std::deque<sockaddr_in> v4;
  std::deque<sockaddr_in6> v6;
  std::deque<sockaddr> other;
};

TEST(IpList, KeepsIpv4OtherThanLoopbackInTheSystemsOrder) {
  interfacesType list;
  list.Other("lo", AF_PACKET);
  list.V4("lo", "127.0.0.1");
  list.V4("lo", "127.5.6.7");
  list.V6("lo", "::1");
  list.NoAddress("tun0");
  list.V4("eth1", "192.168.1.20");
  list.V6("eth1", "fe80::1");
  list.V6("eth1", "::ffff:10.0.0.7");
  list.V6("eth1", "::ffff:127.0.0.9");
  list.V4("eth2", "0.0.0.0");
  list.V4("eth2", "192.168.1.20");
  list.V4("eth3", "128.0.0.1");
  EXPECT_EQ(platform::IpListFromInterfaces(list.List()),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "0.0.0.0", "192.168.1.20",
                                      "128.0.0.1"}));

  interfacesType loopbackOnly;
  loopbackOnly.V4("lo", "127.0.0.1");
  loopbackOnly.V6("lo", "::1");
  EXPECT_TRUE(platform::IpListFromInterfaces(loopbackOnly.List()).empty());
  // A null list yields an empty result.
  EXPECT_TRUE(platform::IpListFromInterfaces(nullptr).empty());
}

} // namespace
