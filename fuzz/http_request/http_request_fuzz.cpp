// Whole HTTP requests through the service's parser and router: raw bytes sent over loopback to a
// listener with the service's routes. Every connection is answered or closed, never left hanging,
// and what comes back is HTTP.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_check.hpp"
#include "http_server/listener.hpp"
#include "platform/logger.hpp"
#include "platform/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using fuzz::Check;

// How long one exchange may take before the server counts as hanging.
constexpr auto exchangeLimit = std::chrono::seconds(20);

// Failed requests log a line each; the run keeps quiet instead.
class nullSinkType final : public platform::LogSinkType {
public:
  platform::Result<size_t> Write(std::string_view p) override { return p.size(); }
};

struct serviceType {
  fs::path Dir;
  http_server::ListenerType Listener;
};

serviceType* service = nullptr;

// Sends bytes, closes the sending side and reads until the server closes. False when neither
// happened within the limit.
bool exchange(std::string_view bytes, std::string& received) {
  platform::UniqueFdType fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  Check(fd.Valid(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(service->Listener.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS)
    fuzz::Fail("connect");
  const auto deadline = std::chrono::steady_clock::now() + exchangeLimit;
  bool sending = true;
  for (;;) {
    if (sending && bytes.empty()) {
      ::shutdown(fd.Get(), SHUT_WR);
      sending = false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{fd.Get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      fuzz::Fail("poll");
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0)
        bytes.remove_prefix(static_cast<size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        bytes = {}; // the server closed: what it sent is still read below
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[65536];
      ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
      if (n > 0)
        received.append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        return true;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static nullSinkType sink;
  platform::SetLogOutput(&sink);
  std::string pattern = (fs::temp_directory_path() / "zelvarion-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    fuzz::Fail("cannot make a temporary directory");
  service = new serviceType{pattern, {}};
  http_server::RegisterRoutes(service->Listener, (service->Dir / "cache").string());
  auto started = service->Listener.Start("127.0.0.1", "0");
  if (!started)
    fuzz::Fail("listener did not start", started.error().Text);
  std::atexit([] { fs::remove_all(service->Dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string received;
  bool closed = exchange(std::string_view(reinterpret_cast<const char*>(data), size), received);
  Check(closed, "the server neither answered nor closed the connection");
  Check(received.empty() || received.starts_with("HTTP/1.1 "), "the answer is HTTP",
        received.substr(0, 64));
  return 0;
}
