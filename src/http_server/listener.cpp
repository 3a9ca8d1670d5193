// The HTTP listener on Boost.Beast: accept, read request headers asynchronously, hand each
// request to a worker, answer, and wait for the next request on the connection.
#include "http_server/listener.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>

#include "http_server/banner.hpp"
#include "http_server/compile_handler.hpp"
#include "http_server/url_path.hpp"
#include "http_server/worker_pool.hpp"
#include "platform/logger.hpp"

namespace http_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using errorCode = boost::system::error_code;

// Requests may carry long query strings; headers beyond this are refused with 431.
constexpr uint32_t headerLimit = 1 << 20;
// An unread body up to this size is read and dropped so that the connection can be kept.
constexpr uint64_t drainLimit = 256 * 1024;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(buf, n);
}

std::string statusLine(int status) {
  std::string line = "HTTP/1.1 " + std::to_string(status);
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (http::int_to_status(static_cast<unsigned>(status)) != http::status::unknown) {
    line += ' ';
    line.append(reason.data(), reason.size());
  }
  line += "\r\n";
  return line;
}

std::string formatRemote(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6())
    host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

} // namespace

struct connectionType;

struct ListenerType::implType {
  std::map<std::string, HandlerType> routes;

  std::mutex connectionsMutex;
  std::unordered_map<connectionType*, std::weak_ptr<connectionType>> connections;

  std::mutex failureMutex;
  std::condition_variable failureSet;
  std::optional<platform::Error> failure;

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;
  std::vector<std::thread> ioThreads;
  int port = 0;
  bool stopped = false;

  // Declared last so that it is destroyed first: its workers still use connections' sockets.
  WorkerPoolType workers;

  void accept();
  void fail(platform::Error error);
  const HandlerType* route(const std::string& path) const;
};

// One client connection. Between requests it waits in an asynchronous header read on the I/O
// thread; a parsed request is served on a worker thread, which reads the body and writes the
// answer with blocking calls while no asynchronous operation is pending on the socket.
struct connectionType : std::enable_shared_from_this<connectionType>, ExchangeType {
  ListenerType::implType& owner;
  tcp::socket socket;
  std::string remoteAddr;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::empty_body>> headerParser;
  std::optional<http::request_parser<http::string_body>> bodyParser;

  // State of the request being served.
  bool isHead = false;
  bool clientKeepAlive = false;
  bool expectContinue = false;
  bool bodyPending = false; // a body follows the header and has not been read
  std::optional<uint64_t> contentLength;
  bool closeAfter = false;
  bool broken = false;

  connectionType(ListenerType::implType& owner, tcp::socket s)
      : owner(owner), socket(std::move(s)) {
    errorCode ec;
    auto endpoint = socket.remote_endpoint(ec);
    remoteAddr = ec ? "unknown:0" : formatRemote(endpoint);
    socket.set_option(tcp::no_delay(true), ec);
  }

  ~connectionType() override {
    std::lock_guard lock(owner.connectionsMutex);
    owner.connections.erase(this);
  }

  void readHeader() {
    headerParser.emplace();
    headerParser->header_limit(headerLimit);
    headerParser->body_limit(std::numeric_limits<uint64_t>::max());
    bodyParser.reset();
    http::async_read_header(socket, buffer, *headerParser,
                            [self = shared_from_this()](errorCode ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(errorCode ec) {
    if (ec) {
      if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        closeSocket();
        return;
      }
      int status = ec == http::error::header_limit ? 431 : 400;
      owner.workers.Submit([self = shared_from_this(), status] { self->refuse(status); });
      return;
    }
    owner.workers.Submit([self = shared_from_this()] { self->serve(); });
  }

  // Answers a request that could not be parsed and closes the connection.
  void refuse(int status) {
    std::string text = std::to_string(status) + " " +
                       std::string(http::obsolete_reason(
                           http::int_to_status(static_cast<unsigned>(status))));
    std::string answer = statusLine(status) +
                         "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                         "Content-Length: " +
                         std::to_string(text.size()) + "\r\n\r\n" + text;
    errorCode ec;
    asio::write(socket, asio::buffer(answer), ec);
    lingerClose();
  }

  void serve() {
    auto& req = headerParser->get();
    RequestType r;
    r.Method = std::string(req.method_string());
    r.Target = std::string(req.target());
    r.RemoteAddr = remoteAddr;
    for (const auto& field : req)
      r.Header.Add(std::string(field.name_string()), std::string(field.value()));
    contentLength.reset();
    if (auto length = headerParser->content_length())
      contentLength = *length;
    r.ContentLength = contentLength;
    r.Exchange = this;
    isHead = req.method() == http::verb::head;
    clientKeepAlive = req.keep_alive();
    auto expect = req.find(http::field::expect);
    expectContinue = expect != req.end() && beast::iequals(expect->value(), "100-continue");
    bodyPending = !headerParser->is_done();
    closeAfter = !clientKeepAlive;
    broken = false;

    auto target = ParseRequestTarget(r.Target);
    if (!target) {
      refuse(400);
      return;
    }
    r.Path = target->Path;
    r.RawQuery = target->RawQuery;

    ResponseWriterType w(*this);
    std::string clean = CleanUrlPath(r.Path);
    if (clean != r.Path) {
      std::string location = EscapeUrlPath(clean);
      if (!r.RawQuery.empty())
        location += "?" + r.RawQuery;
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      (void)w.Finish();
    } else if (const ListenerType::HandlerType* handler = owner.route(r.Path)) {
      try {
        (*handler)(w, r);
        (void)w.Finish();
      } catch (const std::exception& e) {
        platform::Logf("http: failure serving %s: %s", remoteAddr.c_str(), e.what());
        broken = true;
      }
    } else {
      w.WriteHeader(404);
      (void)w.Finish();
    }

    if (!broken && !closeAfter && bodyPending)
      drainBody();
    if (broken || closeAfter) {
      lingerClose();
      return;
    }
    readHeader();
  }

  platform::Result<std::string> ReadBody(size_t limit, bool& tooLarge) override {
    tooLarge = false;
    if (!bodyPending)
      return std::string();
    if (contentLength && *contentLength > limit) {
      tooLarge = true;
      return platform::Fail(platform::Error{"http: request body too large"});
    }
    sendContinue();
    bodyPending = false;
    bodyParser.emplace(std::move(*headerParser));
    bodyParser->body_limit(limit);
    errorCode ec;
    http::read(socket, buffer, *bodyParser, ec);
    if (ec) {
      broken = true;
      if (ec == http::error::body_limit) {
        tooLarge = true;
        return platform::Fail(platform::Error{"http: request body too large"});
      }
      if (ec == http::error::partial_message || ec == asio::error::eof)
        return platform::Fail(platform::Error{"unexpected EOF"});
      return platform::Fail(platform::Error{ec.message()});
    }
    return std::move(bodyParser->get().body());
  }

  platform::Status Send(int status, const HeaderType& header, std::string_view body) override {
    // A body that the handler left unread is dropped after the answer when it is small;
    // otherwise the connection is closed after the answer.
    if (bodyPending && !(contentLength && *contentLength <= drainLimit && !expectContinue))
      closeAfter = true;
    std::string head = statusLine(status);
    for (const auto& [name, value] : header.Fields()) {
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    if (!header.Get("Date"))
      head += "Date: " + httpDate() + "\r\n";
    if (closeAfter)
      head += "Connection: close\r\n";
    else if (headerParser && headerParser->get().version() < 11)
      head += "Connection: keep-alive\r\n";
    head += "\r\n";

    errorCode ec;
    if (isHead || body.empty())
      asio::write(socket, asio::buffer(head), ec);
    else
      asio::write(socket, std::array{asio::const_buffer(head.data(), head.size()),
                                     asio::const_buffer(body.data(), body.size())},
                  ec);
    if (ec) {
      broken = true;
      return platform::Fail(platform::Error{"write tcp " + remoteAddr + ": " + ec.message()});
    }
    return {};
  }

  void sendContinue() {
    if (!expectContinue)
      return;
    expectContinue = false;
    errorCode ec;
    asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
  }

  void drainBody() {
    bodyPending = false;
    bodyParser.emplace(std::move(*headerParser));
    bodyParser->body_limit(drainLimit);
    errorCode ec;
    http::read(socket, buffer, *bodyParser, ec);
    if (ec)
      broken = true;
  }

  // Stops sending, then reads and drops what the client still sends for a short while before
  // closing, so that the client sees the answer instead of a reset.
  void lingerClose() {
    errorCode ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
      socket.non_blocking(false, ec);
      timeval timeout{0, 200 * 1000};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      char scratch[16384];
      size_t dropped = 0;
      while (dropped < (1u << 20)) {
        ssize_t n = ::recv(socket.native_handle(), scratch, sizeof scratch, 0);
        if (n <= 0)
          break;
        dropped += static_cast<size_t>(n);
      }
    }
    closeSocket();
  }

  void closeSocket() {
    errorCode ec;
    socket.close(ec);
  }
};

const ListenerType::HandlerType* ListenerType::implType::route(const std::string& path) const {
  auto it = routes.find(path);
  if (it == routes.end())
    it = routes.find("/");
  return it == routes.end() ? nullptr : &it->second;
}

void ListenerType::implType::fail(platform::Error error) {
  std::lock_guard lock(failureMutex);
  if (!failure)
    failure = std::move(error);
  failureSet.notify_all();
}

void ListenerType::implType::accept() {
  acceptor.async_accept([this](errorCode ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopped)
      return;
    if (ec) {
      if (ec == asio::error::bad_descriptor) {
        fail(platform::Error{"accept: " + ec.message()});
        return;
      }
      // Out of descriptors or a connection aborted before it was taken: go on after a pause.
      platform::Logf("http: accept error: %s; retrying", ec.message().c_str());
      auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](errorCode) { accept(); });
      return;
    }
    auto connection = std::make_shared<connectionType>(*this, std::move(socket));
    {
      std::lock_guard lock(connectionsMutex);
      connections.emplace(connection.get(), connection);
    }
    connection->readHeader();
    accept();
  });
}

ListenerType::ListenerType() : impl(std::make_unique<implType>()) {}

ListenerType::~ListenerType() { Stop(); }

void ListenerType::Handle(const std::string& path, HandlerType handler) {
  impl->routes[path] = std::move(handler);
}

platform::Status ListenerType::Start(const std::string& host, const std::string& port) {
  const std::string address = host + ":" + port;
  bool digits = !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(port) > 65535)
    return platform::Fail(platform::Error{"listen tcp " + address + ": invalid port " + port});
  errorCode ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec)
    return platform::Fail(platform::Error{"listen tcp " + address + ": " + ec.message()});
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(std::stoul(port)));
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    errorCode closeError;
    acceptor.close(closeError);
    return platform::Fail(platform::Error{"listen tcp " + address + ": " + ec.message()});
  }
  impl->port = acceptor.local_endpoint(ec).port();
  impl->workGuard.emplace(impl->ioc.get_executor());
  impl->accept();
  impl->ioThreads.emplace_back([this] {
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception& e) {
        platform::Logf("http: failure in the I/O loop: %s", e.what());
      }
    }
  });
  return {};
}

int ListenerType::Port() const { return impl->port; }

platform::Error ListenerType::Wait() {
  std::unique_lock lock(impl->failureMutex);
  impl->failureSet.wait(lock, [this] { return impl->failure.has_value(); });
  return *impl->failure;
}

void ListenerType::Stop() {
  if (impl->stopped)
    return;
  impl->stopped = true;
  asio::post(impl->ioc, [this] {
    errorCode ec;
    impl->acceptor.close(ec);
  });
  // Shutting the sockets down wakes workers blocked on them; the references are dropped outside
  // the lock, since a connection's destructor takes it.
  std::vector<std::shared_ptr<connectionType>> open;
  {
    std::lock_guard lock(impl->connectionsMutex);
    for (auto& [raw, weak] : impl->connections)
      if (auto connection = weak.lock())
        open.push_back(std::move(connection));
  }
  for (auto& connection : open)
    ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
  open.clear();
  impl->workGuard.reset();
  impl->ioc.stop();
  for (auto& thread : impl->ioThreads)
    thread.join();
  impl->ioThreads.clear();
}

void RegisterRoutes(ListenerType& listener, const std::string& cacheDir) {
  listener.Handle("/", ServeBanner);
  listener.Handle("/compile", [cacheDir](ResponseWriterType& w, RequestType& r) {
    HandleCompile(w, r, cacheDir);
  });
}

} // namespace http_server
