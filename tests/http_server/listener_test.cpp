// The listener over real HTTP on loopback: banner, routing, 405, 301, HEAD, error answers,
// concurrency and bad requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "http_server/http_error.hpp"
#include "http_server/http_server.hpp"
#include "http_server/listener.hpp"
#include "support/http_client.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::HttpAnswerType;
using test_support::HttpRequest;
using test_support::HttpRequestType;

const std::string bannerText = "Zelvarion | Утилита для компиляции сценариев на языке C | v0.1";

// Fixture with the real routes, whose cache lives in a subdirectory of a fresh temporary
// directory, plus a test-only /error route. Members are destroyed in reverse order, so the
// listener stops before the log recorder and the directory go away, and lines logged while it
// shuts down still land in the recorder.
class ListenerTest : public testing::Test {
protected:
  void SetUp() override {
    http_server::RegisterRoutes(listener, (dir.Path() / "cache").string());
    listener.Handle("/error", [](http_server::ResponseWriterType& w, http_server::RequestType& r) {
      http_server::HttpError(w, "10.0.0.5", r.RawQuery == "pct" ? "invalid name:a%db" : "invalid code:0",
                             400);
    });
    // Port "0" lets the system pick a free port; Port() then reports the bound one, which base is
    // built from.
    ASSERT_TRUE(listener.Start("127.0.0.1", "0"));
    base = "http://127.0.0.1:" + std::to_string(listener.Port());
  }

  HttpAnswerType request(const std::string& method, const std::string& path,
                         const std::string& body = "") {
    HttpRequestType r;
    r.Method = method;
    r.Url = base + path;
    r.Body = body;
    return HttpRequest(r);
  }

  test_support::TempDirType dir;
  test_support::LogRecorderType log;
  http_server::ListenerType listener;
  std::string base;
};

// Every path except exactly "/compile" gets the banner, whatever the method or body: "/compile/"
// and "/Compile" show that matching is exact and case-sensitive. None of these writes a log line.
TEST_F(ListenerTest, BannerForEveryPathButCompile) {
  // size() counts UTF-8 bytes, not letters, and that byte count is what Content-Length must carry.
  ASSERT_EQ(bannerText.size(), 98u);
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/", ""},          {"POST", "/", "some body"}, {"GET", "/compile/", ""},
      {"GET", "/status?x=1", ""}, {"DELETE", "/favicon.ico", ""},
      {"GET", "/Compile", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpAnswerType a = request(c.method, c.path, c.body);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.Header("Content-Length"), "98");
    EXPECT_EQ(a.Body, bannerText);
  }
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(ListenerTest, OtherMethodsOnCompileAre405) {
  // Method names are compared case-sensitively, so "get" and "Post" are refused just like PUT, and
  // the 405 carries no Allow header.
  for (const char* method : {"PUT", "DELETE", "OPTIONS", "get", "Post", "PATCH"}) {
    SCOPED_TRACE(method);
    HttpAnswerType a = request(method, "/compile?code=1");
    EXPECT_EQ(a.Status, 405);
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(a.HasHeader("Allow"));
    EXPECT_EQ(a.Body, "method not allowed\n");
  }
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(ListenerTest, HeadGetsStatusAndHeadersWithoutBody) {
  HttpAnswerType banner = request("HEAD", "/");
  EXPECT_EQ(banner.Status, 200);
  EXPECT_EQ(banner.Header("Content-Length"), "98");
  EXPECT_EQ(banner.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(banner.Body, "");

  // HEAD is refused on /compile as well; 19 is the length of "method not allowed\n", 18 letters
  // and spaces plus the newline.
  HttpAnswerType compile = request("HEAD", "/compile");
  EXPECT_EQ(compile.Status, 405);
  EXPECT_EQ(compile.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(compile.Header("Content-Length"), "19");
  EXPECT_EQ(compile.Body, "");
}

TEST_F(ListenerTest, UncleanPathsAreRedirectedWithQueryKept) {
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"//compile?code=1&idCpu=ab", "/compile?code=1&idCpu=ab"},
      {"/./compile", "/compile"},
      {"/a/../compile?x", "/compile?x"},
      {"/a//b/", "/a/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Sent raw so that the target reaches the server exactly as written and the 301 itself is
    // read. Doubled slashes collapse, "." and ".." are resolved, a trailing slash stays, and the
    // query is appended to Location unchanged.
    std::string raw = test_support::RawExchange(
        "127.0.0.1", listener.Port(),
        std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 301 ")) << raw;
    EXPECT_NE(raw.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos)
        << raw;
  }
}

TEST_F(ListenerTest, HttpErrorSendsErrorAnswerAndLogsVerbatim) {
  HttpAnswerType a = request("GET", "/error");
  EXPECT_EQ(a.Status, 400);
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.Body, "error: invalid code:0\n");
  // The line is logged after the answer is sent, so the client may see the answer first.
  EXPECT_EQ(log.WaitForMessages(1), std::vector<std::string>{"10.0.0.5 [error] invalid code:0"});

  HttpAnswerType pct = request("GET", "/error?pct");
  EXPECT_EQ(pct.Body, "error: invalid name:a%db\n");
  // WaitForMessages(2) returns every line recorded so far, in the order they were written.
  EXPECT_EQ(log.WaitForMessages(2), (std::vector<std::string>{"10.0.0.5 [error] invalid code:0",
                                                              "10.0.0.5 [error] invalid name:a%db"}));
}

TEST_F(ListenerTest, BlockingHandlerHoldsUpNoOtherClient) {
  std::promise<void> release;
  // Shared so that the handler's thread can wait on it while the test thread keeps the promise to
  // release it.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  listener.Handle("/slow", [&](http_server::ResponseWriterType& w, http_server::RequestType&) {
    entered = true;
    released.wait();
    (void)w.Write("slow done");
  });
  // Runs on its own thread, because request() blocks until the slow answer arrives.
  auto slow = std::async(std::launch::async, [&] { return request("GET", "/slow"); });
  // Waits up to 5 s for the handler to start, so the requests below are sure to arrive while it is
  // blocked.
  for (int i = 0; i < 500 && !entered; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(entered);
  // While the slow handler blocks, others are answered.
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(request("GET", "/").Status, 200);
  release.set_value();
  EXPECT_EQ(slow.get().Body, "slow done");
}

int connectTo(int port) { return test_support::ConnectTo("127.0.0.1", port); }

// What comes on fd until a whole banner answer is there.
std::string readAnswer(int fd) {
  // Done once the head's empty line has arrived and the data end with the full banner body.
  return test_support::ReceiveUntil(fd, 5000, [](const std::string& got) {
    return got.find("\r\n\r\n") != std::string::npos && got.ends_with(bannerText);
  });
}

TEST_F(ListenerTest, IdleAndByteAtATimeClientsHoldUpNobody) {
  std::vector<int> idle;
  // 300 connections that send nothing at first; the service must keep answering while they stay
  // open.
  for (int i = 0; i < 300; i++) {
    int fd = connectTo(listener.Port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Half of them have sent part of a request and then nothing more.
  for (size_t i = 0; i < idle.size(); i += 2)
    ASSERT_GT(::send(idle[i], "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL), 0);

  int slow = connectTo(listener.Port());
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (size_t i = 0; i < req.size(); i++) {
    // Sends one byte at a time; halfway through, a normal client is answered, so a half-read
    // request holds up no one else.
    ASSERT_EQ(::send(slow, &req[i], 1, MSG_NOSIGNAL), 1);
    if (i == req.size() / 2) {
      EXPECT_EQ(request("GET", "/").Status, 200);
    }
  }
  std::string answer = readAnswer(slow);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // The same connection serves a second request.
  ASSERT_GT(::send(slow, req.data(), req.size(), MSG_NOSIGNAL), 0);
  EXPECT_TRUE(readAnswer(slow).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(slow);
  for (int fd : idle)
    ::close(fd);
  // After every connection is closed, the service still answers.
  EXPECT_EQ(request("GET", "/").Status, 200);
}

TEST_F(ListenerTest, MalformedRequestGets400AndServiceGoesOn) {
  const char* bad[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const char* raw : bad) {
    SCOPED_TRACE(raw);
    std::string answer = test_support::RawExchange("127.0.0.1", listener.Port(), raw);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  }
  // 2 << 20 is 2,097,152 query bytes, far beyond any header limit, so the answer is 431 rather
  // than 400; the request after it shows the service is still running.
  std::string huge = "GET /?" + std::string(2 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_TRUE(test_support::RawExchange("127.0.0.1", listener.Port(), huge).starts_with("HTTP/1.1 431"));
  EXPECT_EQ(request("GET", "/").Status, 200);
}

TEST_F(ListenerTest, PipelinedRequestsAreAnsweredInOrder) {
  // Content-Length 5 matches "hello" exactly, so the GET begins right after it. Connection: close
  // on the second request ends the exchange, which lets RawExchange return.
  std::string two = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                    "GET /compile HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string answer = test_support::RawExchange("127.0.0.1", listener.Port(), two);
  size_t first = answer.find("HTTP/1.1 200 OK");
  size_t second = answer.find("HTTP/1.1 ", first + 1);
  ASSERT_NE(first, std::string::npos) << answer;
  ASSERT_NE(second, std::string::npos) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_NE(answer.find(bannerText), std::string::npos);
}

TEST(HttpServerInit, TakenPortLogsStartThenFailureAndExits1) {
  http_server::ListenerType holder;
  // Holds a free port on every interface, so Init on the same port must fail to bind.
  ASSERT_TRUE(holder.Start("0.0.0.0", "0"));
  std::string port = std::to_string(holder.Port());
  // EXPECT_EXIT runs Init in a child process. The pattern requires the start line, then a line
  // with date and time, then the bind error.
  EXPECT_EXIT(http_server::HttpServerType().Init(port, "cache"), testing::ExitedWithCode(1),
              "Starting HTTP server on port " + port +
                  "\n[0-9/]+ [0-9:]+ Error starting HTTP server: .*[Aa]ddress already in use");
  EXPECT_EXIT(http_server::HttpServerType().Init("notaport", "cache"), testing::ExitedWithCode(1),
              "Error starting HTTP server: ");
  // 70000 is above the 65535 largest TCP port, so it fails like a non-numeric port.
  EXPECT_EXIT(http_server::HttpServerType().Init("70000", "cache"), testing::ExitedWithCode(1),
              "Error starting HTTP server: ");
}

} // namespace
