// Tests of the controller file fetch against a real HTTP server on loopback.
#include "http_server/controller_fetch.hpp"

#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <string>

#include "support/fake_http_server.hpp"

namespace {

using namespace std::string_literals;
using test_support::FAKE_MODE_CLOSE_MID_BODY;
using test_support::FAKE_MODE_SILENT;
using test_support::FAKE_MODE_SLOW_BODY;
using test_support::FAKE_MODE_STALL_BODY;
using test_support::FakeAnswerType;
using test_support::FakeHttpServerType;
using test_support::FakeRedirect;

// 16 << 20 is 16,777,216 bytes. The "at-cap" case expects a body of exactly this size to come back
// whole, and the "over-cap" case expects one byte more to give a read error, so this must equal
// the fetch's own limit.
constexpr size_t bodyCap = 16 << 20;

// The fetch honours the proxy variables; a proxy set where the tests run must not take the
// loopback requests, nor a proxy exception spoil the proxy test.
class NoProxyEnvironmentType : public testing::Environment {
public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
  }
};
// Initialising this namespace-scope constant registers the environment before the tests run;
// Google Test takes ownership of the new object.
const testing::Environment* const noProxyEnvironment =
    testing::AddGlobalTestEnvironment(new NoProxyEnvironmentType);

// EXPECT_TRUE rather than ASSERT_TRUE, since an ASSERT cannot return a value. On failure the
// caller gets nullptr, and its own ASSERT_TRUE(server) ends the test.
std::unique_ptr<FakeHttpServerType> startServer(const std::string& address = "127.0.0.1") {
  auto server = FakeHttpServerType::Start(address);
  EXPECT_TRUE(server) << server.error().Text;
  return server ? std::move(*server) : nullptr;
}

FakeAnswerType answer(int status, std::string body = "") {
  FakeAnswerType a;
  a.Status = status;
  a.Body = std::move(body);
  return a;
}

TEST(GetFileFromController, AnswersOfTheController) {
  auto server = startServer();
  ASSERT_TRUE(server);
  const std::string port = server->PortText();
  auto where = [&](const std::string& url) { return url + " from 127.0.0.1:" + port; };
  auto nonOk = [&](int status, const std::string& url) {
    return "non-OK status " + std::to_string(status) + " when fetching " + where(url);
  };
  // WANT_READ_ERROR cases check only the message prefix, because the text after it comes from the
  // failing read or decode.
  enum WantType { WANT_BODY, WANT_ERROR, WANT_READ_ERROR };
  struct Case {
    std::string url;
    FakeAnswerType answer;
    WantType kind;
    std::string want; // the body, or the error text; unused for read errors
  };

  // Gzip makes the fake server compress the body. The case expects the fetch to hand back the
  // uncompressed bytes.
  FakeAnswerType gzipped = answer(200, "MEMORY\nSECTIONS\nFLASH\n"s + std::string(5000, 'x'));
  gzipped.Gzip = true;
  // The header claims gzip but the bytes are not gzip, so decoding fails while reading the body.
  FakeAnswerType badGzip = answer(200, "this is not gzip");
  badGzip.Headers = {{"Content-Encoding", "gzip"}};
  FakeAnswerType emptyTarget = FakeRedirect(301, "");
  // The server sends headers and then stalls. Getting the 404 error back, not a timeout, shows
  // that a non-200 body is never read.
  FakeAnswerType stalled404 = answer(404, std::string(100, 'x'));
  stalled404.Mode = FAKE_MODE_STALL_BODY;
  FakeAnswerType cutShort = answer(200, std::string(1000, 'x'));
  cutShort.Mode = FAKE_MODE_CLOSE_MID_BODY;

  // The error cases fix the rule: a 200 body counts as an error only when it starts at byte 0 with
  // exactly the 9 bytes {"error": (with that case and no spaces). "error-8-bytes", a leading
  // blank, "Error" and a space before the colon all come back as plain bodies.
  const Case cases[] = {
      {"empty", answer(200), WANT_BODY, ""},
      {"binary", answer(200, "a\r\nb\0c\xff"s), WANT_BODY, "a\r\nb\0c\xff"s},
      {"gzip", gzipped, WANT_BODY, gzipped.Body},
      {"error-exact", answer(200, R"({"error":)"), WANT_ERROR, R"({"error":)"},
      {"error-json", answer(200, R"({"error":"no such file"})"), WANT_ERROR,
       R"({"error":"no such file"})"},
      {"error-8-bytes", answer(200, R"({"error")"), WANT_BODY, R"({"error")"},
      {"error-leading-space", answer(200, R"( {"error":1})"), WANT_BODY, R"( {"error":1})"},
      {"error-leading-newline", answer(200, "\n{\"error\":1}"), WANT_BODY, "\n{\"error\":1}"},
      {"error-capital", answer(200, R"({"Error":1})"), WANT_BODY, R"({"Error":1})"},
      {"error-space-before-colon", answer(200, R"({"error" :1})"), WANT_BODY, R"({"error" :1})"},
      {"no-content", answer(204), WANT_ERROR, nonOk(204, "no-content")},
      {"partial", answer(206, "abc"), WANT_ERROR, nonOk(206, "partial")},
      {"not-modified", answer(304), WANT_ERROR, nonOk(304, "not-modified")},
      {"redirect-without-target", answer(302, "moved"), WANT_ERROR,
       nonOk(302, "redirect-without-target")},
      {"redirect-empty-target", emptyTarget, WANT_ERROR, nonOk(301, "redirect-empty-target")},
      {"server-error", answer(500, R"({"error":"busy"})"), WANT_ERROR, nonOk(500, "server-error")},
      // The body of a non-200 answer is not read, so a stalled one still gives the status.
      {"not-found-stalled", stalled404, WANT_ERROR, nonOk(404, "not-found-stalled")},
      {"cut-short", cutShort, WANT_READ_ERROR, ""},
      {"bad-gzip", badGzip, WANT_READ_ERROR, ""},
      {"at-cap", answer(200, std::string(bodyCap, 'c')), WANT_BODY, std::string(bodyCap, 'c')},
      {"over-cap", answer(200, std::string(bodyCap + 1, 'c')), WANT_READ_ERROR, ""},
  };
  // Every route is registered before the first fetch, so each fetch meets a ready server.
  for (const Case& c : cases)
    server->Serve("/" + c.url, c.answer);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = http_server::getFileFromController(c.url, "127.0.0.1", port);
    switch (c.kind) {
    case WANT_BODY:
      ASSERT_TRUE(got) << got.error().Text;
      // == instead of EXPECT_EQ, so a failing 16 MiB case prints only the size and not both
      // bodies.
      EXPECT_TRUE(*got == c.want) << "got " << got->size() << " bytes";
      break;
    case WANT_ERROR:
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text, c.want);
      break;
    case WANT_READ_ERROR:
      ASSERT_FALSE(got);
      // rfind(prefix, 0) == 0 is a starts-with test: the read error names the file and location,
      // then the cause.
      EXPECT_EQ(got.error().Text.rfind("failed to read " + where(c.url) + ": ", 0), 0u)
          << got.error().Text;
      break;
    }
    // Failed, cut-short and over-cap fetches must hit the server exactly once.
    EXPECT_EQ(server->RequestCount("/" + c.url), 1); // one try, no retry
  }
}

TEST(GetFileFromController, SendsOneGetWithHostAndGzip) {
  auto server = startServer();
  ASSERT_TRUE(server);
  server->Serve("/script.ld", answer(200, "x"));
  ASSERT_TRUE(http_server::getFileFromController("script.ld", "127.0.0.1", server->PortText()));
  const std::string head = server->LastRequest("/script.ld");
  // The request line must come first and use the path "/" + file name.
  EXPECT_EQ(head.rfind("GET /script.ld HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + server->PortText() + "\r\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: "), std::string::npos) << head;
}

// r1 reaches r11 after 10 redirects and must succeed; r0 needs 11 and must fail.
TEST(GetFileFromController, FollowsRedirectsUpToTen) {
  auto server = startServer();
  auto other = startServer("127.0.0.2");
  ASSERT_TRUE(server && other);
  const std::string port = server->PortText();
  // r0 -> r1 -> ... -> r10 -> r11, which answers.
  for (int i = 0; i <= 10; ++i)
    server->Serve("/r" + std::to_string(i), FakeRedirect(302, "/r" + std::to_string(i + 1)));
  server->Serve("/r11", answer(200, "done"));
  for (int status : {301, 303, 307, 308})
    server->Serve("/s" + std::to_string(status), FakeRedirect(status, "/r11"));
  server->Serve("/to-missing", FakeRedirect(302, "/missing"));
  // An absolute Location to a second loopback address tests a redirect across hosts.
  server->Serve("/to-other", FakeRedirect(307, other->BaseUrl() + "/file"));
  other->Serve("/file", answer(200, "elsewhere"));

  auto got = http_server::getFileFromController("r1", "127.0.0.1", port); // 10 redirects
  ASSERT_TRUE(got) << got.error().Text;
  EXPECT_EQ(*got, "done");
  for (int status : {301, 303, 307, 308}) {
    SCOPED_TRACE(status);
    got = http_server::getFileFromController("s" + std::to_string(status), "127.0.0.1", port);
    ASSERT_TRUE(got) << got.error().Text;
    EXPECT_EQ(*got, "done");
  }
  got = http_server::getFileFromController("to-other", "127.0.0.1", port);
  ASSERT_TRUE(got) << got.error().Text;
  EXPECT_EQ(*got, "elsewhere");
  // After a cross-host redirect, the Host header must name the new host and port, not the first
  // one.
  EXPECT_NE(other->LastRequest("/file").find("\r\nHost: 127.0.0.2:" + other->PortText() + "\r\n"),
            std::string::npos)
      << other->LastRequest("/file");

  // The last answer's status counts.
  got = http_server::getFileFromController("to-missing", "127.0.0.1", port);
  ASSERT_FALSE(got);
  // The error names the file first asked for ("to-missing") with the first location, yet reports
  // the 404 of the last hop.
  EXPECT_EQ(got.error().Text, "non-OK status 404 when fetching to-missing from 127.0.0.1:" + port);

  // When the chain is too long, the fetch stops before requesting /r11, so its count stays
  // unchanged.
  const int r11Before = server->RequestCount("/r11");
  got = http_server::getFileFromController("r0", "127.0.0.1", port); // 11 redirects
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text.rfind("failed to fetch r0 from 127.0.0.1:" + port + ": ", 0), 0u)
      << got.error().Text;
  EXPECT_EQ(server->RequestCount("/r11"), r11Before);
}

// The server is destroyed when the inner block ends, which leaves a port that was just in use and
// now has no listener.
TEST(GetFileFromController, NothingListeningIsAFetchError) {
  std::string port;
  {
    auto server = startServer();
    ASSERT_TRUE(server);
    port = server->PortText();
  }
  auto got = http_server::getFileFromController("script.ld", "127.0.0.1", port);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text.rfind("failed to fetch script.ld from 127.0.0.1:" + port + ": ", 0),
            0u)
      << got.error().Text;
}

TEST(GetFileFromController, AddressThatDoesNotParseIsACreateError) {
  struct Case {
    std::string clientIP;
    std::string port;
  };
  // A non-numeric port, a port above 65535 and a host containing a space must all fail before any
  // connection is tried.
  const Case cases[] = {{"127.0.0.1", "notaport"}, {"127.0.0.1", "70000"}, {"bad host", "80"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientIP + ":" + c.port);
    auto got = http_server::getFileFromController("script.ld", c.clientIP, c.port);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text.rfind("failed to create request for script.ld from " + c.clientIP +
                                         ":" + c.port + ": ",
                                     0),
              0u)
        << got.error().Text;
  }
}

TEST(GetFileFromController, IPv6AddressInBrackets) {
  auto server = FakeHttpServerType::Start("::1");
  if (!server)
    GTEST_SKIP() << "no IPv6 loopback: " << server.error().Text;
  (*server)->Serve("/script.h", answer(200, "#file dev.h\r\n"));
  // The client IP is passed already bracketed, and the Host header keeps the brackets.
  auto got = http_server::getFileFromController("script.h", "[::1]", (*server)->PortText());
  ASSERT_TRUE(got) << got.error().Text;
  EXPECT_EQ(*got, "#file dev.h\r\n");
  EXPECT_NE((*server)->LastRequest("/script.h").find("\r\nHost: [::1]:" + (*server)->PortText()),
            std::string::npos);
}

TEST(GetFileFromController, GoesThroughTheProxyOfTheEnvironment) {
  auto proxy = startServer();
  ASSERT_TRUE(proxy);
  proxy->Serve("/script.ld", answer(200, "via proxy"));
  // The last argument, 1, overwrites any value. The variable is unset right after the fetch so
  // that later tests connect directly.
  ASSERT_EQ(::setenv("http_proxy", proxy->BaseUrl().c_str(), 1), 0);
  // Nothing listens at the controller's address; only the proxy can answer.
  auto got = http_server::getFileFromController("script.ld", "127.0.0.3", "9");
  ::unsetenv("http_proxy");
  ASSERT_TRUE(got) << got.error().Text;
  EXPECT_EQ(*got, "via proxy");
  // A request through a proxy carries the absolute URL of the controller as its target.
  EXPECT_EQ(proxy->LastRequest("/script.ld").rfind("GET http://127.0.0.3:9/script.ld HTTP/1.1", 0),
            0u)
      << proxy->LastRequest("/script.ld");
}

// Both slow controllers are asked at once, as two request handlers would, so that the test takes
// one time limit and not two.
TEST(GetFileFromController, TimeLimitBeforeAndAfterTheHeaders) {
  auto server = startServer();
  ASSERT_TRUE(server);
  const std::string port = server->PortText();
  FakeAnswerType silent;
  silent.Mode = FAKE_MODE_SILENT;
  FakeAnswerType slow = answer(200, std::string(200, 's'));
  slow.Mode = FAKE_MODE_SLOW_BODY;
  server->Serve("/silent", silent);
  server->Serve("/slow", slow);

  // std::launch::async starts each fetch on its own thread, so both time limits run at the same
  // time.
  auto silentFetch = std::async(std::launch::async, [&] {
    return http_server::getFileFromController("silent", "127.0.0.1", port);
  });
  auto slowFetch = std::async(std::launch::async, [&] {
    return http_server::getFileFromController("slow", "127.0.0.1", port);
  });
  auto silentGot = silentFetch.get();
  auto slowGot = slowFetch.get();
  ASSERT_FALSE(silentGot);
  EXPECT_EQ(silentGot.error().Text.rfind("failed to fetch silent from 127.0.0.1:" + port + ": ", 0),
            0u)
      << silentGot.error().Text;
  // The silent server sends no headers, so its timeout is a fetch error. The slow server's headers
  // arrive, so its timeout, while the body trickles in, is a read error.
  EXPECT_NE(silentGot.error().Text.find("timed out"), std::string::npos) << silentGot.error().Text;
  ASSERT_FALSE(slowGot);
  EXPECT_EQ(slowGot.error().Text.rfind("failed to read slow from 127.0.0.1:" + port + ": ", 0), 0u)
      << slowGot.error().Text;
  EXPECT_NE(slowGot.error().Text.find("timed out"), std::string::npos) << slowGot.error().Text;
}

} // namespace
