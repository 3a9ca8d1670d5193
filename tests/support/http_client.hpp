// Small HTTP clients for tests: a libcurl request and a raw exchange over a TCP socket.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct HttpAnswerType {
  long Status = 0;       // 0 when no answer came
  std::string Body;      // as received (not decoded)
  std::vector<std::pair<std::string, std::string>> Headers; // of the last answer, in order
  std::string Error;     // the client's error text when the request failed

  // The first value of a header, compared without regard to case; empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpRequestType {
  std::string Method = "GET";
  std::string Url;
  std::string Body;
  std::string LocalAddress; // source address to bind, e.g. 127.0.0.2; empty for any
  long TimeoutSeconds = 30;
  bool FollowRedirects = false;
};

// Sends one request with libcurl. Never throws; a failure shows in Error.
HttpAnswerType HttpRequest(const HttpRequestType& request);

// Shorthands.
HttpAnswerType HttpGet(const std::string& url, const std::string& localAddress = "");
HttpAnswerType HttpPost(const std::string& url, const std::string& body,
                        const std::string& localAddress = "");

// A TCP connection to host:port (IPv4), or -1; the caller closes it.
int ConnectTo(const std::string& host, int port);

// Receives on fd until the peer closes, timeoutMs passes without new data, or done(received)
// holds; returns what came.
std::string ReceiveUntil(int fd, int timeoutMs,
                         const std::function<bool(const std::string&)>& done = {});

// Connects to host:port, sends bytes as they are, and returns everything received until the peer
// closes or timeoutMs passes without new data.
std::string RawExchange(const std::string& host, int port, const std::string& bytes,
                        int timeoutMs = 2000);

} // namespace test_support
