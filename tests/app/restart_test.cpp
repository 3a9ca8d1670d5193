// The service's executable killed in the middle of a compile and started again: its firmware and
// script directories stay usable and the next submission compiles. It runs headless in a network
// namespace of its own (made with unshare, which needs root), as the start-up tests do.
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
#include "support/work_dir.hpp"

namespace {

namespace fs = std::filesystem;

const std::string base = "http://127.0.0.1:18090";
const std::string fwMd5 = "00112233445566778899aabbccddeeff";

std::string result(const std::string& idCpu) {
  return base + "/compile?code=17&idCpu=" + idCpu;
}

TEST(ServiceRestart, KilledDuringACompileStartsAgainAndCompilesTheNextSubmission) {
  test_support::TempDirType dir;
  auto controller = test_support::EnterIsolatedHost(dir.Path());
  if (!controller)
    GTEST_SKIP() << controller.error().Text;

  // A compiler that marks its start beside the source and then runs until a file "go" appears
  // there: a compile that is still running when the service is killed.
  const fs::path cc1 = dir.Path() / "bin" / "cc1.exe";
  const fs::path realCc1 = fs::read_symlink(cc1);
  test_support::WriteFakeTool(cc1, "for a; do src=$a; done\n"
                                   ": > \"${src%/*}/started\"\n"
                                   "while [ ! -e \"${src%/*}/go\" ]; do sleep 0.05; done\n"
                                   "exit 1");
  const std::vector<std::string> command = {ZELVARION_EXECUTABLE, "-port", "18090", "-log",
                                            "service.log"};
  const std::string idCpu = "0102030405060708090a0b03";
  const fs::path scriptDir = dir.Path() / "cache" / idCpu;
  const std::string submit = base + "/compile?" + test_support::SubmitQuery(idCpu, 17);
  {
    test_support::ChildProcessType first(dir.Path(), command, "first");
    ASSERT_TRUE(test_support::WaitUntil([&] {
      return test_support::HttpGet(base + "/").Status == 200;
    })) << first.Stderr();
    ASSERT_EQ(test_support::HttpPost(submit, test_support::Example("blink.c"), "127.0.0.2").Status,
              202);
    ASSERT_TRUE(test_support::WaitUntil([&] { return fs::exists(scriptDir / "started"); }));
    EXPECT_EQ(test_support::HttpGet(result(idCpu), "127.0.0.2").Status, 202);
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  }

  fs::remove(cc1);
  fs::create_symlink(realCc1, cc1);
  test_support::ChildProcessType second(dir.Path(), command, "second");
  ASSERT_TRUE(test_support::WaitUntil([&] {
    return test_support::HttpGet(base + "/").Status == 200;
  })) << second.Stderr();
  // A compiler of the killed service that outlived it (where tools run without a jail) may end
  // now, without touching anything.
  test_support::WriteFile(scriptDir / "go", "");

  // The outcome lived in memory only; the directories on disk serve the same submission again,
  // without fetching the firmware's files a second time.
  EXPECT_EQ(test_support::HttpGet(result(idCpu), "127.0.0.2").Status, 404);
  for (const std::string& id : {idCpu, std::string("0102030405060708090a0b04")}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(test_support::HttpPost(base + "/compile?" + test_support::SubmitQuery(id, 17),
                                     test_support::Example("blink.c"), "127.0.0.2")
                  .Status,
              202);
    test_support::HttpAnswerType done;
    ASSERT_TRUE(test_support::WaitUntil([&] {
      done = test_support::HttpGet(result(id), "127.0.0.2");
      return done.Status != 202;
    }));
    ASSERT_EQ(done.Status, 200) << done.Body;
    test_support::CheckScriptImage(done.Body, 17, 2, fwMd5);
  }
  EXPECT_EQ((*controller)->RequestCount("/script.ld"), 1);
  EXPECT_EQ((*controller)->RequestCount("/script.h"), 1);

  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_NE(
      test_support::ReadFile(dir.Path() / "service.log").find(" 2e0dbc4>blink Compiled OK | "),
      std::string::npos);
}

} // namespace
