// The service's executable, started with the usual limit of 1024 open files, holding more idle
// client connections than that while it still takes and compiles a submission. It runs headless
// in a network namespace of its own (made with unshare, which needs root).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sched.h>
#include <sys/resource.h>
#include <vector>

#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/keep_alive_client.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr int idleConnections = 1100;
const std::string base = "http://127.0.0.1:18091";

TEST(ServiceIdleConnections, MoreThanTheDefaultFileLimitAndACompileBeside) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 4 * idleConnections)
    GTEST_SKIP() << "too few file descriptors allowed: " << limit.rlim_max;
  test_support::TempDirType dir;
  auto controller = test_support::EnterIsolatedHost(dir.Path());
  if (!controller)
    GTEST_SKIP() << controller.error().Text;

  // The service starts with the limit that most systems give a process; this test, which holds
  // the other end of every connection, takes as many as it may afterwards.
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  test_support::ChildProcessType service(
      dir.Path(), {ZELVARION_EXECUTABLE, "-port", "18091", "-log", "service.log"}, "service");
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(test_support::WaitUntil([&] {
    return test_support::HttpGet(base + "/").Status == 200;
  })) << service.Stderr();

  std::vector<std::unique_ptr<test_support::KeepAliveClientType>> idle;
  for (int i = 0; i < idleConnections; i++) {
    idle.push_back(std::make_unique<test_support::KeepAliveClientType>("127.0.0.1", 18091));
    ASSERT_TRUE(idle.back()->Send("/")) << "connection " << i;
  }
  for (int i = 0; i < idleConnections; i++)
    ASSERT_EQ(idle[static_cast<size_t>(i)]->Receive().Status, 200) << "connection " << i;

  const std::string idCpu = "0102030405060708090a0b03";
  ASSERT_EQ(test_support::HttpPost(base + "/compile?" + test_support::SubmitQuery(idCpu, 17),
                                   test_support::Example("blink.c"), "127.0.0.2")
                .Status,
            202);
  test_support::HttpAnswerType done;
  ASSERT_TRUE(test_support::WaitUntil([&] {
    done = test_support::HttpGet(base + "/compile?code=17&idCpu=" + idCpu, "127.0.0.2");
    return done.Status != 202;
  }));
  EXPECT_EQ(done.Status, 200) << done.Body;
  test_support::CheckScriptImage(done.Body, 17, 2);

  // The idle connections are still served, and nothing failed on the way.
  EXPECT_EQ(idle.front()->Request("/").Status, 200);
  EXPECT_EQ(idle.back()->Request("/").Status, 200);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_EQ(service.Stderr().find("accept error"), std::string::npos);
}

} // namespace
