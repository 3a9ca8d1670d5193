// A small real HTTP server for tests: answers set per path, misbehaviours on request, counted
// requests; it stands in for a controller's file service and the like.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace test_support {

// How the server answers a request for a path.
enum FakeModeType {
  FAKE_MODE_ANSWER,         // status line, headers and body at once, then it closes
  FAKE_MODE_SILENT,         // reads the request and never answers
  FAKE_MODE_STALL_BODY,     // status line and headers at once, then nothing more
  FAKE_MODE_SLOW_BODY,      // status line and headers at once, then one body byte per SlowInterval
  FAKE_MODE_CLOSE_MID_BODY, // status line, headers and the first half of the body, then it closes
  FAKE_MODE_RAW,            // the body alone, as the whole answer (no status line), then it closes
};

// The answer for one path. Content-Length (of the body as sent) and "Connection: close" are
// added unless Headers already hold them.
struct FakeAnswerType {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers; // sent in this order
  std::string Body;
  bool Gzip = false; // sends the body gzip-coded with "Content-Encoding: gzip"
  FakeModeType Mode = FAKE_MODE_ANSWER;
  std::chrono::milliseconds SlowInterval{100};
};

// A redirect answer with the given status and Location.
FakeAnswerType FakeRedirect(int status, const std::string& location);

// Listens on one address and port and serves each connection on a thread of its own, one request
// per connection. Paths that have no answer get 404. Going away ends every connection, also
// those that stall, and joins every thread.
class FakeHttpServerType {
public:
  // Starts listening on address (IPv4 or IPv6, e.g. "127.0.0.2" or "::1") and port; port 0 takes
  // any free port. Fails with the socket call's error, e.g. when the port is taken.
  static platform::Result<std::unique_ptr<FakeHttpServerType>> Start(const std::string& address,
                                                                     uint16_t port = 0);
  ~FakeHttpServerType();
  FakeHttpServerType(const FakeHttpServerType&) = delete;
  FakeHttpServerType& operator=(const FakeHttpServerType&) = delete;

  // Sets the answer for requests of path (the request target up to "?"; an absolute target, as
  // a client sends to a proxy, counts by its path).
  void Serve(const std::string& path, FakeAnswerType answer);

  // How many requests for path have arrived, and the last one's head as received (request line
  // and headers, CR LF included); empty when none came.
  int RequestCount(const std::string& path) const;
  std::string LastRequest(const std::string& path) const;

  const std::string& Address() const { return address; }
  uint16_t Port() const { return port; }
  std::string PortText() const { return std::to_string(port); }
  // "http://address:port" with an IPv6 address in brackets.
  std::string BaseUrl() const;

private:
  FakeHttpServerType() = default;
  void acceptLoop();
  void serveConnection(platform::UniqueFdType conn);
  FakeAnswerType answerFor(const std::string& path, const std::string& head);

  std::string address;
  uint16_t port = 0;
  platform::UniqueFdType listener;
  platform::UniqueFdType stopEvent; // readable once the server stops
  std::thread acceptThread;

  mutable std::mutex mutex;
  std::map<std::string, FakeAnswerType> answers;
  std::map<std::string, int> counts;
  std::map<std::string, std::string> lastRequests;
  std::vector<std::thread> connections;
};

} // namespace test_support
