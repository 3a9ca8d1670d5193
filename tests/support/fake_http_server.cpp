// A small real HTTP server for tests, on POSIX sockets with a thread per connection.
#include "support/fake_http_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <zlib.h>

namespace test_support {
namespace {

// A request whose head has no blank line yet once more than 64 KiB is buffered is dropped; the
// check comes before each read of up to 4096 bytes.
constexpr size_t maxRequestHead = 64 * 1024;
// How long to wait after an answer for the client to close before the connection is dropped.
constexpr int lingerMs = 2000;

enum WaitType { WAIT_READY, WAIT_STOPPED, WAIT_TIMEOUT };

// Waits until fd is ready for events, the server stops, or timeoutMs pass (-1: no limit).
WaitType waitFor(int fd, short events, int stopFd, int timeoutMs) {
  // stopFd comes first and is checked before the result for fd, so a stop wins even when fd is
  // also ready. With fd < 0 only stopFd is polled, which makes the call a sleep that a stop can
  // cut short.
  pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    int n = ::poll(fds, fd < 0 ? 1 : 2, timeoutMs);
    if (n < 0 && errno == EINTR)
      continue;
    // Any poll error other than EINTR is treated like a stop, so callers simply give up.
    if (n < 0 || fds[0].revents != 0)
      return WAIT_STOPPED;
    if (n == 0)
      return WAIT_TIMEOUT;
    return WAIT_READY;
  }
}

bool sendAll(int fd, std::string_view data, int stopFd) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // Sockets are non-blocking, so a full buffer waits for room with no time limit, ending early
      // only on a stop.
      if (waitFor(fd, POLLOUT, stopFd, -1) != WAIT_READY)
        return false;
      continue;
    }
    if (n < 0)
      return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads and drops what the peer sends until it closes, the server stops or timeoutMs pass
// without news.
void drainUntilClosed(int fd, int stopFd, int timeoutMs) {
  char buf[4096];
  // The loop ends on a timeout or a stop. Inside it, end of stream or a hard error returns; EAGAIN
  // and EINTR go round again.
  while (waitFor(fd, POLLIN, stopFd, timeoutMs) == WAIT_READY) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      return;
  }
}

// The value of a header in a request head, or empty.
std::string headerValue(const std::string& head, const char* name) {
  size_t nameLen = std::strlen(name);
  // Starts from the first CRLF, so the request line is never matched. The name is matched without
  // regard to case and must be followed directly by ':'.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
    size_t lineStart = pos + 2;
    if (head.size() > lineStart + nameLen && head[lineStart + nameLen] == ':' &&
        strncasecmp(head.c_str() + lineStart, name, nameLen) == 0) {
      // Leading spaces and tabs are skipped and trailing ones kept: "content-length:  12" gives
      // "12". A line with nothing after the colon gives "".
      size_t valueStart = head.find_first_not_of(" \t", lineStart + nameLen + 1);
      size_t lineEnd = head.find("\r\n", lineStart);
      if (valueStart == std::string::npos || valueStart > lineEnd)
        return "";
      return head.substr(valueStart, lineEnd - valueStart);
    }
  }
  return "";
}

// Reads a request's head and drops its body; none when the peer closes first or the server
// stops.
std::optional<std::string> readRequest(int fd, int stopFd) {
  std::string buf;
  char chunk[4096];
  size_t headEnd;
  // The head ends at the first blank line. Bytes already read past it belong to the body.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > maxRequestHead || waitFor(fd, POLLIN, stopFd, -1) != WAIT_READY)
      return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (n <= 0)
      return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, headEnd + 4);
  size_t bodyLeft = 0;
  if (std::string length = headerValue(head, "Content-Length"); !length.empty())
    bodyLeft = std::strtoul(length.c_str(), nullptr, 10);
  // Subtracts the body bytes already read; min stops an underflow when more than the body arrived.
  // E.g. a length of 10 with 4 extra bytes read leaves 6 to read.
  bodyLeft -= std::min(bodyLeft, buf.size() - head.size());
  while (bodyLeft > 0) {
    if (waitFor(fd, POLLIN, stopFd, -1) != WAIT_READY)
      return std::nullopt;
    // Never asks for more than the body has left, so nothing beyond it is read.
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, bodyLeft), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (n <= 0)
      return std::nullopt;
    bodyLeft -= static_cast<size_t>(n);
  }
  // The returned head includes its closing blank line; the body is dropped.
  return head;
}

// The path of a request head's target: an absolute target loses its scheme and authority, any
// target its query.
std::string requestPath(const std::string& head) {
  // Without two spaces in the head there is no target, and the path is "".
  size_t start = head.find(' ');
  size_t end = start == std::string::npos ? start : head.find(' ', start + 1);
  if (end == std::string::npos)
    return "";
  std::string target = head.substr(start + 1, end - start - 1);
  if (size_t scheme = target.find("://"); scheme != std::string::npos && target[0] != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // 15 + 16 window bits selects the gzip wrapper instead of zlib's.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The whole input is compressed in one Z_FINISH call into a buffer sized from deflateBound plus
  // spare room. The buffer is then cut to total_out.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const char* reasonPhrase(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 204:
    return "No Content";
  case 206:
    return "Partial Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 404:
    return "Not Found";
  case 500:
    return "Internal Server Error";
  default:
    // A generic phrase for any status not listed.
    return "Status";
  }
}

bool hasHeader(const FakeAnswerType& answer, const char* name) {
  // Names are compared without regard to case, so a test's own "content-length" also suppresses
  // the automatic header.
  for (const auto& [n, v] : answer.Headers)
    if (strcasecmp(n.c_str(), name) == 0)
      return true;
  return false;
}

} // namespace

// Only the status and a Location header are set; every other field keeps its default.
FakeAnswerType FakeRedirect(int status, const std::string& location) {
  FakeAnswerType answer;
  answer.Status = status;
  answer.Headers = {{"Location", location}};
  return answer;
}

platform::Result<std::unique_ptr<FakeHttpServerType>>
FakeHttpServerType::Start(const std::string& address, uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // The address must be a numeric IPv4 or IPv6 literal; no name is looked up.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return platform::Fail(platform::Errorf("invalid address \"%s\"", address.c_str()));
  }

  std::unique_ptr<FakeHttpServerType> server(new FakeHttpServerType());
  server->address = address;
  server->listener.Reset(
      ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!server->listener.Valid())
    return platform::Fail(platform::SysError("socket", "", errno));
  int one = 1;
  ::setsockopt(server->listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string where = address + ":" + std::to_string(port);
  if (::bind(server->listener.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
    return platform::Fail(platform::SysError("bind", where, errno));
  if (::listen(server->listener.Get(), 64) != 0)
    return platform::Fail(platform::SysError("listen", where, errno));
  // Port 0 asks the system for a free port; reading the socket's address back gives the port
  // actually bound.
  if (::getsockname(server->listener.Get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    return platform::Fail(platform::SysError("getsockname", where, errno));
  server->port = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  server->stopEvent.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!server->stopEvent.Valid())
    return platform::Fail(platform::SysError("eventfd", "", errno));
  // The thread starts last, once the listener, the port and the stop event it uses are all set.
  server->acceptThread = std::thread(&FakeHttpServerType::acceptLoop, server.get());
  return server;
}

// The eventfd is never read, so once written it stays readable, and every waitFor in every thread
// returns WAIT_STOPPED. The accept thread is joined before the swap, so no connection thread can
// be added after it.
FakeHttpServerType::~FakeHttpServerType() {
  uint64_t one = 1;
  // Without the event no thread was started; with it, a failed write would leave them running.
  if (stopEvent.Valid() && ::write(stopEvent.Get(), &one, sizeof one) != sizeof one)
    std::abort();
  if (acceptThread.joinable())
    acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex);
    threads.swap(connections);
  }
  for (std::thread& t : threads)
    t.join();
}

void FakeHttpServerType::Serve(const std::string& path, FakeAnswerType answer) {
  std::lock_guard lock(mutex);
  // Replaces any earlier answer for the path; it may be called while the server runs.
  answers[path] = std::move(answer);
}

int FakeHttpServerType::RequestCount(const std::string& path) const {
  std::lock_guard lock(mutex);
  auto it = counts.find(path);
  // Counts every request to the path, including ones answered 404.
  return it == counts.end() ? 0 : it->second;
}

std::string FakeHttpServerType::LastRequest(const std::string& path) const {
  std::lock_guard lock(mutex);
  auto it = lastRequests.find(path);
  return it == lastRequests.end() ? "" : it->second;
}

std::string FakeHttpServerType::BaseUrl() const {
  // An address containing ':' is IPv6 and is bracketed in the URL.
  if (address.find(':') != std::string::npos)
    return "http://[" + address + "]:" + PortText();
  return "http://" + address + ":" + PortText();
}

void FakeHttpServerType::acceptLoop() {
  while (waitFor(listener.Get(), POLLIN, stopEvent.Get(), -1) == WAIT_READY) {
    int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // A failed accept is skipped, and the loop waits again.
    if (fd < 0)
      continue;
    std::lock_guard lock(mutex);
    // Each connection gets its own thread. The threads are kept and only joined by the destructor.
    connections.emplace_back(&FakeHttpServerType::serveConnection, this,
                             platform::UniqueFdType(fd));
  }
}

FakeAnswerType FakeHttpServerType::answerFor(const std::string& path, const std::string& head) {
  std::lock_guard lock(mutex);
  // The request is counted and recorded before the lookup, so unserved paths are recorded too. A
  // copy is returned, so the lock is not held while sending.
  ++counts[path];
  lastRequests[path] = head;
  if (auto it = answers.find(path); it != answers.end())
    return it->second;
  FakeAnswerType notFound;
  notFound.Status = 404;
  notFound.Body = "not found\n";
  return notFound;
}

void FakeHttpServerType::serveConnection(platform::UniqueFdType conn) {
  const int fd = conn.Get();
  const int stopFd = stopEvent.Get();
  std::optional<std::string> head = readRequest(fd, stopFd);
  if (!head)
    return;
  FakeAnswerType answer = answerFor(requestPath(*head), *head);
  // Takes the request but never answers, holding the connection until the client closes or the
  // server stops.
  if (answer.Mode == FAKE_MODE_SILENT) {
    drainUntilClosed(fd, stopFd, -1);
    return;
  }
  if (answer.Mode == FAKE_MODE_RAW) {
    // The body is sent exactly as given, with no status line or headers added; the write side is
    // then closed and the server lingers.
    if (sendAll(fd, answer.Body, stopFd)) {
      ::shutdown(fd, SHUT_WR);
      drainUntilClosed(fd, stopFd, lingerMs);
    }
    return;
  }

  // Content-Length, when added, is the size of the compressed body.
  std::string body = answer.Gzip ? gzip(answer.Body) : answer.Body;
  std::string out =
      "HTTP/1.1 " + std::to_string(answer.Status) + " " + reasonPhrase(answer.Status) + "\r\n";
  for (const auto& [name, value] : answer.Headers)
    out += name + ": " + value + "\r\n";
  if (answer.Gzip && !hasHeader(answer, "Content-Encoding"))
    out += "Content-Encoding: gzip\r\n";
  // A test's own Content-Length is kept even when it disagrees with the body.
  if (!hasHeader(answer, "Content-Length"))
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!hasHeader(answer, "Connection"))
    out += "Connection: close\r\n";
  out += "\r\n";

  switch (answer.Mode) {
  case FAKE_MODE_ANSWER:
    if (!sendAll(fd, out + body, stopFd))
      return;
    break;
  case FAKE_MODE_STALL_BODY:
    // Sends the headers and then holds the connection without a body until the client closes or
    // the server stops.
    if (sendAll(fd, out, stopFd))
      drainUntilClosed(fd, stopFd, -1);
    return;
  case FAKE_MODE_SLOW_BODY:
    if (!sendAll(fd, out, stopFd))
      return;
    for (char c : body) {
      // Sends one byte per SlowInterval. waitFor on fd -1 is used as a sleep, so a stop ends the
      // body early.
      if (waitFor(-1, 0, stopFd, static_cast<int>(answer.SlowInterval.count())) != WAIT_TIMEOUT ||
          !sendAll(fd, std::string_view(&c, 1), stopFd))
        return;
    }
    break;
  case FAKE_MODE_CLOSE_MID_BODY:
    // Sends the headers and half the body, e.g. 5 of 11 bytes, then returns without the shutdown
    // and the linger below.
    sendAll(fd, out + body.substr(0, body.size() / 2), stopFd);
    return;
  case FAKE_MODE_SILENT:
  // Already handled above; listed so that the switch names every mode.
  case FAKE_MODE_RAW:
    return;
  }
  // Let the client read all before the connection goes away.
  ::shutdown(fd, SHUT_WR);
  drainUntilClosed(fd, stopFd, lingerMs);
}

} // namespace test_support
