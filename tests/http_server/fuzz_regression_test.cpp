// Inputs that fuzzing found to break something, kept as cases: each is sent as raw bytes to a
// listener with the service's routes, and the answers must come back whole and rightly framed.
#include <gtest/gtest.h>

#include "http_server/listener.hpp"
#include "support/http_client.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(FuzzRegression, RawRequestsGetTheirAnswers) {
  test_support::TempDirType dir;
  test_support::LogRecorderType log;
  http_server::ListenerType listener;
  http_server::RegisterRoutes(listener, (dir.Path() / "cache").string());
  ASSERT_TRUE(listener.Start("127.0.0.1", "0"));

  const std::string refusalHead = "HTTP/1.1 400 Bad Request\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Connection: close\r\n"
                                  "Content-Length: 15\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string want; // everything the client receives
  };
  const Case cases[] = {
      // A refused HEAD request was answered with a body, which a client reads as the start of
      // the next answer.
      {"HEAD of a target without a leading slash",
       "HEAD +/compile HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", refusalHead},
      {"HEAD with a broken header line", "HEAD / HTTP/1.1\r\nHost x\r\n\r\n", refusalHead},
      {"GET of a target without a leading slash", "GET +/ HTTP/1.1\r\nHost: x\r\n\r\n",
       refusalHead + "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test_support::RawExchange("127.0.0.1", listener.Port(), c.bytes), c.want);
  }

  // A refusal after a HEAD request on the same connection is no answer to a HEAD.
  std::string afterHead = test_support::RawExchange(
      "127.0.0.1", listener.Port(), "HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGARBAGE\r\n\r\n");
  EXPECT_TRUE(afterHead.starts_with("HTTP/1.1 200 OK\r\n")) << afterHead;
  EXPECT_TRUE(afterHead.ends_with("\r\n\r\n" + refusalHead + "400 Bad Request")) << afterHead;
  EXPECT_EQ(afterHead.find("Zelvarion"), std::string::npos) << "the banner's body went out";
}

} // namespace
