// The service's executable doing its job: run headless in a network namespace of its own, it
// takes a submission from a controller's address, fetches the firmware files from that address,
// compiles with the real toolchain and hands out the image.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sched.h>

#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ServiceRun, CompilesASubmissionFromAControllerEndToEnd) {
  test_support::TempDirType dir;
  auto controller = test_support::EnterIsolatedHost(dir.Path());
  if (!controller)
    GTEST_SKIP() << controller.error().Text;

  test_support::ChildProcessType service(
      dir.Path(), {ZELVARION_EXECUTABLE, "-port", "18089", "-log", "service.log"}, "service");
  const std::string base = "http://127.0.0.1:18089";
  ASSERT_TRUE(test_support::WaitUntil([&] {
    return test_support::HttpGet(base + "/").Status == 200;
  })) << service.Stderr();

  const std::string submit = base +
                             "/compile?code=17&dev=2&name=blink&idCpu=0102030405060708090a0b03"
                             "&fwMd5=00112233445566778899aabbccddeeff";
  EXPECT_EQ(test_support::HttpPost(submit, test_support::Example("blink.c"), "127.0.0.2").Status,
            202);
  test_support::HttpAnswerType result;
  ASSERT_TRUE(test_support::WaitUntil([&] {
    result = test_support::HttpGet(base + "/compile?code=17&idCpu=0102030405060708090a0b03",
                                   "127.0.0.2");
    return result.Status != 202;
  }));
  ASSERT_EQ(result.Status, 200) << result.Body;
  EXPECT_EQ(result.Body.substr(0, 4), std::string("\xA5\xA5\x01\x02", 4));
  EXPECT_TRUE(fs::exists(dir.Path() / "cache" / "00112233445566778899aabbccddeeff" / "dev.h"));
  EXPECT_TRUE(fs::exists(dir.Path() / "cache" / "0102030405060708090a0b03" / "blink.c"));

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  std::string log = test_support::ReadFile(dir.Path() / "service.log");
  EXPECT_NE(log.find(" Starting HTTP server on port 18089\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" 2e0dbc4>blink Compiled OK | "), std::string::npos) << log;
  // Each toolchain step announced itself on standard error.
  EXPECT_NE(service.Stderr().find(
                "\ngccCmd\n bin/ld.exe -T cache/00112233445566778899aabbccddeeff/script.ld "),
            std::string::npos);
}

} // namespace
