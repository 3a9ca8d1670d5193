// Result queries over real HTTP: parameter checks with their log lines, the four answers
// made from the cache, and large answers to clients that read slowly or go away.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compiled_cache/cache.hpp"
#include "http_server/compile_handler.hpp"
#include "http_server/listener.hpp"
#include "http_server/result_delivery.hpp"
#include "support/http_client.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

namespace {

using compiled_cache::COMPILE_STATUS_ERR;
using compiled_cache::COMPILE_STATUS_OK;
using compiled_cache::COMPILE_STATUS_PROCESS;

const std::string idCpu = "0102030405060708090a0b0c";

// The service on 127.0.0.1 at a free port, with every log line recorded.
class GetCompileTest : public ::testing::Test {
protected:
  void SetUp() override {
    cacheDir = dir.Path().string();
    http_server::RegisterRoutes(listener, cacheDir);
    auto started = listener.Start("127.0.0.1", "0");
    ASSERT_TRUE(started.has_value()) << started.error().Text;
  }
  void TearDown() override { listener.Stop(); }

  std::string url(const std::string& query) {
    return "http://127.0.0.1:" + std::to_string(listener.Port()) + "/compile?" + query;
  }

  test_support::LogRecorderType log;
  test_support::TempDirType dir;
  std::string cacheDir;
  http_server::ListenerType listener;
};

// A raw answer split into its status line, header block and body.
struct rawAnswerType {
  std::string StatusLine;
  std::string Head;
  std::string Body;
};

rawAnswerType rawGet(int port, const std::string& target) {
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string reply = test_support::RawExchange("127.0.0.1", port, request);
  rawAnswerType answer;
  size_t lineEnd = reply.find("\r\n");
  size_t headEnd = reply.find("\r\n\r\n");
  if (lineEnd == std::string::npos || headEnd == std::string::npos)
    return answer;
  answer.StatusLine = reply.substr(0, lineEnd);
  answer.Head = reply.substr(0, headEnd + 2);
  answer.Body = reply.substr(headEnd + 4);
  return answer;
}

// Every invalid query is refused with 400 and its message, and a valid one with nothing in the
// cache gets the 404 whose key shows what was read; each writes one log line under the client's
// address.
TEST_F(GetCompileTest, ParametersAreCheckedInOrderAndLogged) {
  std::string manyPairs;
  for (int i = 0; i < 400; i++)
    manyPairs += "p" + std::to_string(i) + "=v%20" + std::to_string(i) + "&";
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"", 400, "invalid code:0"},
      {"idCpu=" + idCpu, 400, "invalid code:0"},
      {"code=5", 400, "invalid hex:"},
      {"code=17&idCpu=" + idCpu, 404, "not found " + idCpu + ":17"},
      {"code=65534&idCpu=" + idCpu, 404, "not found " + idCpu + ":65534"},
      {"code=65535&idCpu=" + idCpu, 400, "invalid code:65535"},
      {"code=-0&idCpu=" + idCpu, 404, "not found " + idCpu + ":0"},
      {"code=0&idCpu=" + idCpu, 404, "not found " + idCpu + ":0"},
      {"code=%2B7&idCpu=" + idCpu, 404, "not found " + idCpu + ":7"},
      {"code=007&idCpu=" + idCpu, 404, "not found " + idCpu + ":7"},
      {"code=-5&idCpu=" + idCpu, 400, "invalid code:-5"},
      {"code=1e3&idCpu=" + idCpu, 400, "invalid code:0"},
      {"code=0x10&idCpu=" + idCpu, 400, "invalid code:0"},
      {"code=5.0&idCpu=" + idCpu, 400, "invalid code:0"},
      {"code=%205&idCpu=" + idCpu, 400, "invalid code:0"},
      {"code=+5&idCpu=" + idCpu, 400, "invalid code:0"},
      {"code=123456789012&idCpu=" + idCpu, 400, "invalid code:2147483647"},
      {"code=-123456789012&idCpu=" + idCpu, 400, "invalid code:-2147483648"},
      {"code=4294967296x&idCpu=" + idCpu, 400, "invalid code:2147483647"},
      {"Code=5&idCpu=" + idCpu, 400, "invalid code:0"},
      {"code=5&code=6&idCpu=" + idCpu, 404, "not found " + idCpu + ":5"},
      {"code=5&idCpu=" + idCpu + ";x=1", 400, "invalid hex:"},
      {"code=9;&code=5&idCpu=" + idCpu, 404, "not found " + idCpu + ":5"},
      {"code=%zz&code=9&idCpu=" + idCpu, 404, "not found " + idCpu + ":9"},
      {"code=x&idCpu=ZZ", 400, "invalid code:0"},
      {"code=17&idCpu=0102030405060708090A0B0C", 400, "invalid hex:0102030405060708090A0B0C"},
      {"code=17&idCpu=a0b1c2d3e4f5a6b7c8d9eaf0", 404, "not found a0b1c2d3e4f5a6b7c8d9eaf0:17"},
      {"code=17&idCpu=0102030405060708090a0b", 400, "invalid hex:0102030405060708090a0b"},
      {"code=17&idCpu=0x02030405060708090a0b0c", 400, "invalid hex:0x02030405060708090a0b0c"},
      {"code=17&idCpu=" + idCpu + "0", 400, "invalid hex:" + idCpu + "0"},
      {"code=17&idCpu=%zz" + idCpu, 400, "invalid hex:"},
      {"code=17&idCpu=%zz&idCpu=" + idCpu, 404, "not found " + idCpu + ":17"},
      {"code=17&idCpu=" + idCpu + "&idCpu=ffffffffffffffffffffffff", 404,
       "not found " + idCpu + ":17"},
      {"code=17&idCpu=a%25db", 400, "invalid hex:a%db"},
      {"code=17&idCpu=%00%01", 400, std::string("invalid hex:\0\x01", 14)},
      {"code=17&idCpu=%ff%fe%C3%A9", 400, "invalid hex:\xff\xfe\xc3\xa9"},
      {manyPairs + "code=17&" + manyPairs + "idCpu=" + idCpu + "&" + manyPairs, 404,
       "not found " + idCpu + ":17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query \"" + c.query.substr(0, 120) + "\"");
    log.Clear();
    test_support::HttpAnswerType answer = test_support::HttpGet(url(c.query));
    ASSERT_EQ(answer.Error, "");
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.Body, "error: " + c.message + "\n");
    EXPECT_EQ(log.WaitForMessages(1), std::vector<std::string>{"127.0.0.1 [error] " + c.message});
  }
}

// The four answers of a result query, each from an entry placed in the cache; only the miss
// writes a log line.
TEST_F(GetCompileTest, AnswersWhatTheCacheHolds) {
  std::string image(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& b : image)
    b = static_cast<char>(random());
  std::string diagnostics = "blink.c: In function 'main':\r\n"
                            "blink.c:3:5: error: 'x' undeclared (first use in this function)\r\n"
                            "    3 |     x = 1;\r\n      |     ^\r\n";
  struct Case {
    std::string name;
    std::string id;
    int stored; // 0: nothing stored
    std::string data;
    std::string err;
    std::string query;
    int status;
    std::string contentType;
    std::string body;
  };
  const Case cases[] = {
      {"pending", "aa0000000000000000000001", COMPILE_STATUS_PROCESS, "", "",
       "code=17&idCpu=aa0000000000000000000001", 202, "", ""},
      {"image, code with leading zeros", "aa0000000000000000000002", COMPILE_STATUS_OK, image, "",
       "code=017&idCpu=aa0000000000000000000002", 200, "application/octet-stream", image},
      {"diagnostics", "aa0000000000000000000003", COMPILE_STATUS_ERR, "", diagnostics,
       "idCpu=aa0000000000000000000003&code=17", 205, "text/plain", diagnostics},
      {"never submitted", "aa0000000000000000000004", 0, "", "",
       "code=17&idCpu=aa0000000000000000000004", 404, "text/plain; charset=utf-8",
       "error: not found aa0000000000000000000004:17\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored != 0)
      http_server::Cache().Store(c.id + ":17", c.stored, compiled_cache::MakeBytes(c.data),
                                 compiled_cache::MakeBytes(c.err), 0x1234);
    test_support::HttpAnswerType answer = test_support::HttpGet(url(c.query));
    ASSERT_EQ(answer.Error, "");
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_EQ(answer.Header("Content-Type"), c.contentType);
    EXPECT_EQ(answer.HasHeader("Content-Type"), !c.contentType.empty());
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(answer.Body == c.body)
        << "body of " << answer.Body.size() << " bytes, want " << c.body.size();
  }
  EXPECT_EQ(log.WaitForMessages(1),
            std::vector<std::string>{"127.0.0.1 [error] not found aa0000000000000000000004:17"});
}

// A 205 answer keeps its body: the diagnostics arrive whole behind a matching Content-Length.
TEST_F(GetCompileTest, DiagnosticsArriveWholeOnTheWire) {
  std::string diagnostics;
  for (int i = 0; i < 2000; i++)
    diagnostics += "blink.c:" + std::to_string(i) + ":1: error: expected ';' before '}' token\r\n";
  http_server::Cache().Store("bb0000000000000000000001:65534", COMPILE_STATUS_ERR,
                             compiled_cache::EmptyBytes(), compiled_cache::MakeBytes(diagnostics),
                             1);
  rawAnswerType answer =
      rawGet(listener.Port(), "/compile?code=65534&idCpu=bb0000000000000000000001");
  EXPECT_EQ(answer.StatusLine, "HTTP/1.1 205 Reset Content");
  EXPECT_NE(answer.Head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << answer.Head;
  EXPECT_NE(answer.Head.find("\r\nContent-Length: " + std::to_string(diagnostics.size()) + "\r\n"),
            std::string::npos)
      << answer.Head;
  EXPECT_TRUE(answer.Body == diagnostics)
      << "body of " << answer.Body.size() << " bytes, want " << diagnostics.size();
}

// Raw bytes that no client would escape, and queries far longer than any real one, still get a
// whole answer.
TEST_F(GetCompileTest, UnusualQueriesGetWellFormedAnswers) {
  std::string longQuery = "code=17&idCpu=" + idCpu;
  while (longQuery.size() < 200000)
    longQuery += "&pad=%00%ff%zz;" + std::to_string(longQuery.size());
  struct Case {
    std::string name;
    std::string target;
    std::string statusLine;
    std::string body;
  };
  const Case cases[] = {
      {"raw high bytes", "/compile?code=17&idCpu=\xff\xfe\x80", "HTTP/1.1 400 Bad Request",
       "error: invalid hex:\xff\xfe\x80\n"},
      {"raw high bytes in the name", "/compile?\xc3\xa9=1&code=9&idCpu=" + idCpu,
       "HTTP/1.1 404 Not Found", "error: not found " + idCpu + ":9\n"},
      {"long query", "/compile?" + longQuery, "HTTP/1.1 404 Not Found",
       "error: not found " + idCpu + ":17\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rawAnswerType answer = rawGet(listener.Port(), c.target);
    EXPECT_EQ(answer.StatusLine, c.statusLine);
    EXPECT_TRUE(answer.Body == c.body) << answer.Body.substr(0, 200);
  }
}

// A client connection that sends requests and reads answers only when told to.
class slowClientType {
public:
  explicit slowClientType(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  }
  ~slowClientType() { ::close(fd); }

  bool Connected() const { return connected; }
  bool Send(const std::string& target) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
  }
  // Reads until count bytes have come; fewer when the connection ends or stays silent for 10 s.
  std::string Read(size_t count) {
    std::string got;
    char buf[65536];
    while (got.size() < count) {
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - got.size()), 0);
      if (n <= 0)
        break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Reads one answer's head, up to and including the empty line.
  std::string ReadHead() {
    std::string got;
    while (!got.ends_with("\r\n\r\n")) {
      std::string more = Read(1);
      if (more.empty())
        break;
      got += more;
    }
    return got;
  }
  // Ends the connection with a reset, whatever is still unread.
  void Reset() {
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }

private:
  int fd = -1;
  bool connected = false;
};

// An image far larger than the socket takes at once goes to a client that does not read yet:
// others are served meanwhile, the image then arrives whole on a connection that stays usable,
// and a client that resets mid-image is logged as a failed body write.
TEST_F(GetCompileTest, LargeImageToASlowReader) {
  std::string image;
  std::mt19937_64 random(11);
  while (image.size() < (32 << 20)) {
    uint64_t word = random();
    image.append(reinterpret_cast<const char*>(&word), sizeof word);
  }
  http_server::Cache().Store("cc0000000000000000000001:3", COMPILE_STATUS_OK,
                             compiled_cache::MakeBytes(image), compiled_cache::EmptyBytes(), 1);
  const std::string target = "/compile?code=3&idCpu=cc0000000000000000000001";
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     "Content-Length: " +
                     std::to_string(image.size()) + "\r\n";

  slowClientType slow(listener.Port());
  ASSERT_TRUE(slow.Connected());
  ASSERT_TRUE(slow.Send(target));
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    test_support::HttpAnswerType other = test_support::HttpGet(url("code=3&idCpu=" + idCpu));
    EXPECT_EQ(other.Status, 404) << other.Error;
  }
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_TRUE(slow.Send(target));
    }
    EXPECT_TRUE(slow.ReadHead().starts_with(head));
    std::string body = slow.Read(image.size());
    EXPECT_TRUE(body == image) << "got " << body.size() << " body bytes, want " << image.size();
  }

  log.Clear();
  slowClientType leaving(listener.Port());
  ASSERT_TRUE(leaving.Connected());
  ASSERT_TRUE(leaving.Send(target));
  EXPECT_TRUE(leaving.ReadHead().starts_with(head));
  // The service has filled the socket by now and sends the rest after its handler has returned;
  // the reset makes that later write fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  leaving.Reset();
  std::vector<std::string> logged = log.WaitForMessages(1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with(" [error] write tcp 127.0.0.1:")) << logged[0];
}

// The transport as a stand-in whose sending fails, as when the client has gone away mid-answer:
// at once, or after the handler has returned (an answer that the socket did not take at once).
class failingExchangeType final : public http_server::ExchangeType {
public:
  explicit failingExchangeType(bool late) : late(late) {}
  platform::Result<std::string> ReadBody(size_t, bool&) override { return std::string(); }
  platform::Status Send(int status, const http_server::HeaderType&, std::string_view,
                        const http_server::LateFailureType& onLateFailure) override {
    SentStatus = status;
    if (!late)
      return platform::Fail(failure);
    LateFailure = onLateFailure;
    return {};
  }
  // What the transport does once the handler has returned.
  void Finish() {
    if (LateFailure)
      LateFailure(failure);
  }
  int SentStatus = 0;
  http_server::LateFailureType LateFailure;

private:
  const bool late;
  const platform::Error failure{"write tcp 127.0.0.1:8089: broken pipe"};
};

// A body that cannot be sent is logged with the transport's text and no address, whether the
// failure shows at once or after the handler has returned; the pending answer has no body of its
// own to fail.
TEST(SendDataFromCache, FailedBodyIsLoggedWithoutAddress) {
  struct Case {
    int stored;
    bool late;
    int status;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {COMPILE_STATUS_OK, false, 200, {" [error] write tcp 127.0.0.1:8089: broken pipe"}},
      {COMPILE_STATUS_ERR, false, 205, {" [error] write tcp 127.0.0.1:8089: broken pipe"}},
      {COMPILE_STATUS_PROCESS, false, 0, {}},
      {COMPILE_STATUS_OK, true, 200, {" [error] write tcp 127.0.0.1:8089: broken pipe"}},
      {COMPILE_STATUS_ERR, true, 205, {" [error] write tcp 127.0.0.1:8089: broken pipe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << (c.late ? " late" : " at once"));
    test_support::LogRecorderType log;
    failingExchangeType exchange(c.late);
    http_server::ResponseWriterType w(exchange);
    http_server::sendDataFromCache(w, c.stored, compiled_cache::MakeBytes("image"),
                                   compiled_cache::MakeBytes("diagnostics"));
    if (c.late) {
      EXPECT_EQ(log.Messages(), std::vector<std::string>()) << "logged before the failure";
    }
    exchange.Finish();
    EXPECT_EQ(exchange.SentStatus, c.status);
    EXPECT_EQ(log.Messages(), c.log);
  }
}

} // namespace
