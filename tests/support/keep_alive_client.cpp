// A raw keep-alive HTTP/1.1 client for tests.
#include "support/keep_alive_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace test_support {

// Keeps one IPv4 connection open and frames answers itself. Send writes a bare GET with a fixed
// Host header. Receive pulls bytes through fill into pending until a whole head and Content-Length
// bytes of body are there, and leaves any surplus in pending for the next Receive, so several
// requests can be sent before their answers are read. A failed connection in the constructor only
// leaves connected false, which makes every Send fail.
KeepAliveClientType::KeepAliveClientType(const std::string& host, int port)
    : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  connected = fd.Valid() && ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
              ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool KeepAliveClientType::Send(const std::string& target) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n";
  return connected && ::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(request.size());
}

KeepAliveAnswerType KeepAliveClientType::Receive() {
  KeepAliveAnswerType answer;
  size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill())
      return answer;
  const std::string head = pending.substr(0, headEnd + 4);
  pending.erase(0, headEnd + 4);
  // A head without a Content-Length line counts as having an empty body.
  size_t length = 0;
  if (size_t at = head.find("\r\nContent-Length: "); at != std::string::npos)
    length = std::stoul(head.substr(at + 18));
  while (pending.size() < length)
    if (!fill())
      return answer;
  // A head not starting with "HTTP/1.1 " gives Status 0. Otherwise the three characters at offset
  // 9 are the status, so "HTTP/1.1 204 No Content" gives 204.
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 "))
    return answer;
  answer.Status = std::stoi(head.substr(9, 3));
  answer.Body = pending.substr(0, length);
  pending.erase(0, length);
  return answer;
}

// Waits up to ten seconds for data. A timeout, an error or a peer close returns false, and Receive
// turns that into Status 0.
bool KeepAliveClientType::fill() {
  pollfd p{fd.Get(), POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1)
    return false;
  char buf[65536];
  ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
  if (n <= 0)
    return false;
  pending.append(buf, static_cast<size_t>(n));
  return true;
}

} // namespace test_support
