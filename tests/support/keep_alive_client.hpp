// A raw keep-alive HTTP/1.1 client for tests that hold many connections or send request after
// request on one: GET requests and their answers, framed by Content-Length.
#pragma once

#include <string>

#include "platform/unique_fd.hpp"

namespace test_support {

struct KeepAliveAnswerType {
  int Status = 0; // 0: no whole answer within the time limit
  std::string Body;
};

// One connection to host:port (IPv4). Every read waits at most ten seconds.
class KeepAliveClientType {
public:
  KeepAliveClientType(const std::string& host, int port);

  bool Connected() const { return connected; }
  // Sends a GET of target without waiting for the answer.
  bool Send(const std::string& target);
  // Reads the next answer.
  KeepAliveAnswerType Receive();
  KeepAliveAnswerType Request(const std::string& target) {
    return Send(target) ? Receive() : KeepAliveAnswerType{};
  }

private:
  bool fill();

  platform::UniqueFdType fd;
  bool connected = false;
  std::string pending;
};

} // namespace test_support
