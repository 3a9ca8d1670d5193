// The HTTP listener on Boost.Beast: accept, read request headers asynchronously, answer each
// request on the I/O thread or on a worker, and wait for the next request on the connection.
#include "http_server/listener.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/uio.h>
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
// Sockets bound to one io_context's executor: cheaper per operation than the type-erased default.
using executorType = asio::io_context::executor_type;
using socketType = asio::basic_stream_socket<tcp, executorType>;
using acceptorType = asio::basic_socket_acceptor<tcp, executorType>;

// Requests may carry long query strings; headers beyond this are refused with 431.
constexpr uint32_t headerLimit = 1 << 20;
// An unread body up to this size is read and dropped so that the connection can be kept.
constexpr uint64_t drainLimit = 256 * 1024;
// Before a connection is closed, at most this much of what the client still sends is dropped.
constexpr uint64_t lingerLimit = 64 << 20;

std::string httpDate(std::time_t now) {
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

// One I/O thread per core: requests answered from memory are served on them.
unsigned ioThreadCount() {
  return std::max(1u, std::thread::hardware_concurrency());
}

// The Date header's text, made again only when the second changes.
std::string httpDateNow() {
  thread_local std::time_t madeAt = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != madeAt) {
    text = httpDate(now);
    madeAt = now;
  }
  return text;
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
  struct routeType {
    HandlerType Handler;
    FromMemoryType FromMemory;
  };
  std::map<std::string, routeType> routes;

  std::mutex connectionsMutex;
  std::unordered_map<connectionType*, std::weak_ptr<connectionType>> connections;

  std::mutex failureMutex;
  std::condition_variable failureSet;
  std::optional<platform::Error> failure;

  // One event loop per I/O thread, each with its own share of the connections, so that the
  // threads never wait for each other. The acceptor runs on the first.
  struct ioLoopType {
    asio::io_context Context{1};
    std::optional<asio::executor_work_guard<executorType>> WorkGuard;
    std::thread Thread;
  };
  std::vector<std::unique_ptr<ioLoopType>> ioLoops;
  size_t nextLoop = 0;
  acceptorType acceptor;

  implType() : ioLoops(makeLoops()), acceptor(ioLoops.front()->Context) {}

  static std::vector<std::unique_ptr<ioLoopType>> makeLoops() {
    std::vector<std::unique_ptr<ioLoopType>> loops;
    for (unsigned i = 0; i < ioThreadCount(); i++)
      loops.push_back(std::make_unique<ioLoopType>());
    return loops;
  }
  int port = 0;
  bool stopped = false;

  // Declared last so that it is destroyed first: its workers still use connections' sockets.
  WorkerPoolType workers;

  void accept();
  void fail(platform::Error error);
  const routeType* route(const std::string& path) const;
};

// One client connection. Between requests it waits in an asynchronous header read on an I/O
// thread. A parsed request that its handler answers from memory, with no body to read, is served
// right there: the answer goes out with a write that never waits, and what the socket does not
// take at once follows asynchronously. Every other request is served on a worker thread, which
// reads the body and writes the answer with blocking calls while no asynchronous operation is
// pending on the socket.
struct connectionType : std::enable_shared_from_this<connectionType>, ExchangeType {
  ListenerType::implType& owner;
  socketType socket;
  std::string remoteAddr;
  beast::flat_buffer buffer;
  // Made for each request and dropped between requests with the buffer's memory, so that an
  // idle connection holds little more than its socket.
  std::unique_ptr<http::request_parser<http::empty_body>> headerParser;
  std::unique_ptr<http::request_parser<http::string_body>> bodyParser;

  // State of the request being served.
  bool isHead = false;
  unsigned version = 11;
  bool clientKeepAlive = false;
  bool expectContinue = false;
  bool bodyPending = false; // a body follows the header and has not been read
  std::optional<uint64_t> contentLength;
  bool closeAfter = false;
  bool broken = false;
  bool onIoThread = false;     // served on the I/O thread: Send must not wait
  std::string unsent;          // the part of an answer that the socket did not take at once
  LateFailureType lateFailure; // told when sending unsent fails

  connectionType(ListenerType::implType& owner, socketType s) : owner(owner), socket(std::move(s)) {
    errorCode ec;
    auto endpoint = socket.remote_endpoint(ec);
    remoteAddr = ec ? "unknown:0" : formatRemote(endpoint);
    socket.set_option(tcp::no_delay(true), ec);
  }

  ~connectionType() override {
    std::lock_guard lock(owner.connectionsMutex);
    owner.connections.erase(this);
  }

  // Waits, holding no buffer and no parser, until the client sends its next request; a request
  // already read along with the last one is parsed at once.
  void waitForRequest() {
    if (buffer.size() > 0) {
      readHeader();
      return;
    }
    headerParser.reset();
    bodyParser.reset();
    buffer.shrink_to_fit();
    socket.async_wait(socketType::wait_read, [self = shared_from_this()](errorCode ec) {
      if (ec) {
        self->closeSocket();
        return;
      }
      self->readHeader();
    });
  }

  void readHeader() {
    headerParser = std::make_unique<http::request_parser<http::empty_body>>();
    headerParser->header_limit(headerLimit);
    headerParser->body_limit(std::numeric_limits<uint64_t>::max());
    bodyParser.reset();
    http::async_read_header(
        socket, buffer, *headerParser,
        [self = shared_from_this()](errorCode ec, size_t) { self->onHeader(ec); });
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
    RequestType r;
    if (!prepare(r)) {
      owner.workers.Submit([self = shared_from_this()] { self->refuse(400); });
      return;
    }
    if (!bodyPending && answersFromMemory(r)) {
      onIoThread = true;
      respond(r);
      onIoThread = false;
      finishOnIoThread();
      return;
    }
    owner.workers.Submit([self = shared_from_this(), r = std::move(r)]() mutable {
      self->respond(r);
      self->finishOnWorker();
    });
  }

  // Fills r and the request's state from the parsed header; false for a target that cannot be
  // parsed.
  bool prepare(RequestType& r) {
    auto& req = headerParser->get();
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
    version = req.version();
    clientKeepAlive = req.keep_alive();
    auto expect = req.find(http::field::expect);
    expectContinue = expect != req.end() && beast::iequals(expect->value(), "100-continue");
    bodyPending = !headerParser->is_done();
    closeAfter = !clientKeepAlive;
    broken = false;

    auto target = ParseRequestTarget(r.Target);
    if (!target)
      return false;
    r.Path = target->Path;
    r.RawQuery = target->RawQuery;
    return true;
  }

  // Whether the answer to r comes from memory alone: a redirect to the clean path, the answer
  // for a path without a handler, or a handler that says so for this request.
  bool answersFromMemory(const RequestType& r) const {
    if (CleanUrlPath(r.Path) != r.Path)
      return true;
    const auto* route = owner.route(r.Path);
    return !route || (route->FromMemory && route->FromMemory(r));
  }

  void respond(RequestType& r) {
    ResponseWriterType w(*this);
    std::string clean = CleanUrlPath(r.Path);
    if (clean != r.Path) {
      std::string location = EscapeUrlPath(clean);
      if (!r.RawQuery.empty())
        location += "?" + r.RawQuery;
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      (void)w.Finish();
    } else if (const auto* route = owner.route(r.Path)) {
      try {
        route->Handler(w, r);
        (void)w.Finish();
      } catch (const std::exception& e) {
        platform::Logf("http: failure serving %s: %s", remoteAddr.c_str(), e.what());
        broken = true;
      }
    } else {
      w.WriteHeader(404);
      (void)w.Finish();
    }
  }

  void finishOnWorker() {
    if (!broken && !closeAfter && bodyPending)
      drainBody();
    if (broken || closeAfter) {
      lingerClose();
      return;
    }
    waitForRequest();
  }

  // Sends what the socket did not take at once, then waits for the next request. Closing waits
  // for the client for a while, so it is done on a worker.
  void finishOnIoThread() {
    if (!unsent.empty() && !broken) {
      asio::async_write(socket, asio::buffer(unsent),
                        [self = shared_from_this()](errorCode ec, size_t) {
                          self->unsent.clear();
                          LateFailureType told = std::move(self->lateFailure);
                          self->lateFailure = nullptr;
                          if (ec) {
                            self->broken = true;
                            if (told)
                              told(self->writeError(ec));
                          }
                          self->finishOnIoThread();
                        });
      return;
    }
    unsent.clear();
    lateFailure = nullptr;
    if (broken || closeAfter) {
      owner.workers.Submit([self = shared_from_this()] { self->lingerClose(); });
      return;
    }
    waitForRequest();
  }

  // Answers a request that could not be parsed and closes the connection.
  void refuse(int status) {
    std::string text =
        std::to_string(status) + " " +
        std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
    std::string answer = statusLine(status) +
                         "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                         "Content-Length: " +
                         std::to_string(text.size()) + "\r\n\r\n";
    // The parser knows the method once it has read the request line, even when a later part of
    // the request is refused; an answer to HEAD carries no body.
    if (!headerParser || headerParser->get().method() != http::verb::head)
      answer += text;
    errorCode ec;
    asio::write(socket, asio::buffer(answer), ec);
    lingerClose();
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
    bodyParser =
        std::make_unique<http::request_parser<http::string_body>>(std::move(*headerParser));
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

  platform::Status Send(int status, const HeaderType& header, std::string_view body,
                        const LateFailureType& onLateFailure) override {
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
      head += "Date: " + httpDateNow() + "\r\n";
    if (closeAfter)
      head += "Connection: close\r\n";
    else if (version < 11)
      head += "Connection: keep-alive\r\n";
    head += "\r\n";
    if (isHead)
      body = {};

    errorCode ec;
    if (onIoThread) {
      sendWithoutWaiting(head, body, ec);
      if (!ec && !unsent.empty())
        lateFailure = onLateFailure;
    } else if (body.empty()) {
      asio::write(socket, asio::buffer(head), ec);
    } else {
      asio::write(socket,
                  std::array{asio::const_buffer(head.data(), head.size()),
                             asio::const_buffer(body.data(), body.size())},
                  ec);
    }
    if (ec) {
      broken = true;
      return platform::Fail(writeError(ec));
    }
    return {};
  }

  platform::Error writeError(errorCode ec) const {
    return platform::Error{"write tcp " + remoteAddr + ": " + ec.message()};
  }

  // Writes head and body as far as the socket takes them without waiting; keeps the rest in
  // unsent.
  void sendWithoutWaiting(std::string_view head, std::string_view body, errorCode& ec) {
    size_t done = 0;
    const size_t total = head.size() + body.size();
    while (done < total) {
      iovec parts[2];
      int count = 0;
      if (done < head.size())
        parts[count++] = {const_cast<char*>(head.data()) + done, head.size() - done};
      size_t bodyDone = done > head.size() ? done - head.size() : 0;
      if (bodyDone < body.size())
        parts[count++] = {const_cast<char*>(body.data()) + bodyDone, body.size() - bodyDone};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
      ec = errorCode(errno, boost::system::system_category());
      return;
    }
    unsent.clear();
    if (done < head.size()) {
      unsent.append(head.substr(done));
      unsent.append(body);
    } else {
      unsent.append(body.substr(done - head.size()));
    }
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
    bodyParser =
        std::make_unique<http::request_parser<http::string_body>>(std::move(*headerParser));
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
    socket.shutdown(socketType::shutdown_send, ec);
    if (!ec) {
      // A client still sending a body it was refused (413, 400) reads the answer only once it
      // has sent everything; closing with its bytes unread would reset the connection and lose
      // the answer. So what it sends is dropped until it closes, pauses, or sends too much.
      socket.non_blocking(false, ec);
      timeval timeout{0, 500 * 1000};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      char scratch[65536];
      uint64_t dropped = 0;
      while (dropped < lingerLimit && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::recv(socket.native_handle(), scratch, sizeof scratch, 0);
        if (n <= 0)
          break;
        dropped += static_cast<uint64_t>(n);
      }
    }
    closeSocket();
  }

  // Leaves the listener's list before closing, so that Stop never shuts down a descriptor that
  // is closed already (and may belong to another file by then).
  void closeSocket() {
    {
      std::lock_guard lock(owner.connectionsMutex);
      owner.connections.erase(this);
    }
    errorCode ec;
    socket.close(ec);
  }
};

const ListenerType::implType::routeType*
ListenerType::implType::route(const std::string& path) const {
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
  asio::io_context& loop = ioLoops[nextLoop++ % ioLoops.size()]->Context;
  acceptor.async_accept(loop, [this](errorCode ec, socketType socket) {
    if (ec == asio::error::operation_aborted || stopped)
      return;
    if (ec) {
      if (ec == asio::error::bad_descriptor) {
        fail(platform::Error{"accept: " + ec.message()});
        return;
      }
      // Out of descriptors or a connection aborted before it was taken: go on after a pause.
      platform::Logf("http: accept error: %s; retrying", ec.message().c_str());
      auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(),
                                                        std::chrono::milliseconds(50));
      timer->async_wait([this, timer](errorCode) { accept(); });
      return;
    }
    auto connection = std::make_shared<connectionType>(*this, std::move(socket));
    {
      std::lock_guard lock(connectionsMutex);
      connections.emplace(connection.get(), connection);
    }
    connection->waitForRequest();
    accept();
  });
}

ListenerType::ListenerType() : impl(std::make_unique<implType>()) {}

ListenerType::~ListenerType() {
  Stop();
}

void ListenerType::Handle(const std::string& path, HandlerType handler, FromMemoryType fromMemory) {
  impl->routes[path] = implType::routeType{std::move(handler), std::move(fromMemory)};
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
  for (auto& loop : impl->ioLoops)
    loop->WorkGuard.emplace(loop->Context.get_executor());
  impl->accept();
  for (auto& loop : impl->ioLoops)
    loop->Thread = std::thread([context = &loop->Context] {
      for (;;) {
        try {
          context->run();
          return;
        } catch (const std::exception& e) {
          platform::Logf("http: failure in the I/O loop: %s", e.what());
        }
      }
    });
  return {};
}

int ListenerType::Port() const {
  return impl->port;
}

platform::Error ListenerType::Wait() {
  std::unique_lock lock(impl->failureMutex);
  impl->failureSet.wait(lock, [this] { return impl->failure.has_value(); });
  return *impl->failure;
}

void ListenerType::Stop() {
  if (impl->stopped)
    return;
  impl->stopped = true;
  asio::post(impl->acceptor.get_executor(), [this] {
    errorCode ec;
    impl->acceptor.close(ec);
  });
  // Shutting the sockets down wakes workers blocked on them. It is done under the lock, which a
  // connection takes to leave the list before it closes its socket; the references are dropped
  // outside it, since a connection's destructor takes it too.
  std::vector<std::shared_ptr<connectionType>> open;
  {
    std::lock_guard lock(impl->connectionsMutex);
    for (auto& [raw, weak] : impl->connections)
      if (auto connection = weak.lock()) {
        ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
        open.push_back(std::move(connection));
      }
  }
  open.clear();
  for (auto& loop : impl->ioLoops) {
    loop->WorkGuard.reset();
    loop->Context.stop();
  }
  for (auto& loop : impl->ioLoops)
    if (loop->Thread.joinable())
      loop->Thread.join();
}

void RegisterRoutes(ListenerType& listener, const std::string& cacheDir) {
  listener.Handle("/", ServeBanner, [](const RequestType&) { return true; });
  // A result query and a refused method are answered from the cache and the request alone; a
  // submission reads its body, the disk and perhaps the controller.
  listener.Handle(
      "/compile",
      [cacheDir](ResponseWriterType& w, RequestType& r) { HandleCompile(w, r, cacheDir); },
      [](const RequestType& r) { return r.Method != "POST"; });
}

} // namespace http_server
