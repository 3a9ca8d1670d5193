// The HTTP listener: accepts connections, parses requests and routes them by exact path.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http_server/http_types.hpp"
#include "platform/error.hpp"

namespace http_server {

// Serves plain HTTP/1.x on one listening socket. Idle connections cost no thread: requests are
// read asynchronously on one I/O thread per core. A request that its handler answers from memory
// is served on the I/O thread that read it; every other is handled on a worker thread, so a
// handler may block (read its body, fetch from a controller) without holding up anyone else.
class ListenerType {
public:
  using HandlerType = std::function<void(ResponseWriterType&, RequestType&)>;
  // Says whether the handler answers this request from memory alone: it reads no body and waits
  // for no disk, network or other thread (its log line aside).
  using FromMemoryType = std::function<bool(const RequestType&)>;

  ListenerType();
  ~ListenerType();
  ListenerType(const ListenerType&) = delete;
  ListenerType& operator=(const ListenerType&) = delete;

  // Registers the handler for an exact path. The handler for "/" serves every path that has no
  // handler of its own. Requests without a body for which fromMemory says yes are handled on the
  // I/O thread; without fromMemory, every request goes to a worker. Call before Start.
  void Handle(const std::string& path, HandlerType handler, FromMemoryType fromMemory = {});

  // Binds host:port (port "0" picks a free one) and starts serving on background threads.
  platform::Status Start(const std::string& host, const std::string& port);

  // The bound port, after Start.
  int Port() const;

  // Blocks until serving fails for good; returns that failure.
  platform::Error Wait();

  // Stops accepting and closes every connection; for tests.
  void Stop();

  // Opaque state, defined beside the implementation.
  struct implType;

private:
  std::unique_ptr<implType> impl;
};

// Registers the service's routes: the banner page at "/" and the compile handler at "/compile".
void RegisterRoutes(ListenerType& listener, const std::string& cacheDir);

} // namespace http_server
