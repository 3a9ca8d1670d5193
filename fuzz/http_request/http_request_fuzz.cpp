// Whole HTTP requests through the service's parser and router: raw bytes sent over loopback to a
// listener with the service's routes. Every connection is answered or closed, never left hanging,
// and what comes back is a run of whole HTTP answers, one for each request read (and one refusal
// at most), each framed by its length and without a body for HEAD.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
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
#include <vector>

#include "fuzz_check.hpp"
#include "http_server/listener.hpp"
#include "platform/logger.hpp"
#include "platform/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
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

// The requests in bytes as the listener's parser (the same one, with the same limits) reads
// them: the method of each, up to and including one whose head fails after its request line (its
// refusal answers that method), and how many heads were whole.
struct requestsType {
  std::vector<http::verb> Methods;
  size_t Whole = 0;
};

requestsType readRequests(std::string_view bytes) {
  requestsType requests;
  while (!bytes.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    // A body longer than the bytes left is cut short anyway; the limit keeps the parser from
    // setting aside room for the length that the request claims.
    parser.body_limit(bytes.size());
    parser.eager(true);
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    requests.Methods.push_back(parser.get().method());
    if (!parser.is_header_done())
      break;
    requests.Whole++;
    while (!ec && !parser.is_done() && used < bytes.size())
      used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec || !parser.is_done())
      break;
    bytes.remove_prefix(used);
  }
  return requests;
}

// Reads the answers one after another; fails on anything that is not a whole answer.
void checkAnswers(std::string_view received, const requestsType& requests) {
  size_t answered = 0;
  while (!received.empty()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(received.size()); // a longer one is cut short, and fails below
    parser.eager(true);
    if (answered < requests.Methods.size() && requests.Methods[answered] == http::verb::head)
      parser.skip(true);
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(received.data(), received.size()), ec);
    Check(!ec && parser.is_header_done(), "an answer's head", ec.message());
    const unsigned status = parser.get().result_int();
    if (status >= 200) {
      Check(parser.content_length().has_value(), "an answer is framed by its length");
      while (!ec && !parser.is_done() && used < received.size())
        used += parser.put(boost::asio::buffer(received.data() + used, received.size() - used), ec);
      Check(!ec && parser.is_done(), "a whole answer", ec.message());
      answered++;
    }
    received.remove_prefix(used);
  }
  Check(answered <= requests.Whole + 1, "no more answers than requests and one refusal");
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
  checkAnswers(received, readRequests(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
