// Faults around a submission, each with nothing lost and the service answering afterwards: a
// controller that hangs, breaks off or sends garbage or a gzip bomb; a tool that crashes or is
// missing; a cache directory that cannot be written; a client that breaks off its source or never
// reads its answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

#include "compiled_cache/cache.hpp"
#include "http_server/compile_handler.hpp"
#include "platform/unique_fd.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/work_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Example;
using test_support::HttpAnswerType;
using test_support::SubmitQuery;

class FaultTest : public test_support::ServiceFixtureType {
protected:
  // Puts the bundle's link for a tool back in place of whatever stands there.
  void restoreTool(const std::string& tool) {
    const fs::path path = InWork(fs::path("bin") / tool);
    fs::remove(path);
    fs::create_symlink(fs::read_symlink(fs::path(ZELVARION_TOOLCHAIN_DIR) / "bin" / tool), path);
  }

  // The service still answers: the banner, and a fresh source for idCpu compiles to an image.
  void expectServiceWorks(const std::string& idCpu, int code, const std::string& fwMd5,
                          const std::string& variant) {
    EXPECT_EQ(test_support::HttpGet(base + "/").Status, 200);
    const std::string source = Example("blink.c") + "\nint " + variant + ";\n";
    HttpAnswerType accepted = Post(SubmitQuery(idCpu, code, "blink", fwMd5), source);
    ASSERT_EQ(accepted.Status, 202) << accepted.Body;
    HttpAnswerType done = Poll(idCpu, code);
    ASSERT_EQ(done.Status, 200) << done.Body;
    test_support::CheckScriptImage(done.Body, code, 2, fwMd5);
  }
};

TEST_F(FaultTest, ControllerFaultsAre500AndTheFirmwareIsFetchedAgainLater) {
  // Decoded, far past the 16 MiB cap on a controller's file; on the wire, a few tens of KiB.
  test_support::FakeAnswerType bomb = test_support::ControllerAnswer(std::string(40 << 20, 'A'));
  bomb.Gzip = true;
  auto mode = [](test_support::FakeModeType m, std::string body = Example("script.h")) {
    test_support::FakeAnswerType a = test_support::ControllerAnswer(std::move(body));
    a.Mode = m;
    return a;
  };
  struct Case {
    std::string name;
    std::string file; // the file that fails: script.ld or script.h
    test_support::FakeAnswerType answer;
    std::string want; // the start of the answer's body
  };
  const Case cases[] = {
      {"hangs", "script.ld", mode(test_support::FAKE_MODE_SILENT),
       "error: failed to fetch script.ld from 127.0.0.2:80: "},
      {"closes mid-body", "script.h", mode(test_support::FAKE_MODE_CLOSE_MID_BODY),
       "error: failed to read script.h from 127.0.0.2:80: "},
      {"sends garbage", "script.ld", mode(test_support::FAKE_MODE_RAW, "\x01\x02 garbage\r\n\r\n"),
       "error: failed to fetch script.ld from 127.0.0.2:80: "},
      {"sends a broken status line", "script.h",
       mode(test_support::FAKE_MODE_RAW, "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nhi"),
       "error: failed to fetch script.h from 127.0.0.2:80: "},
      {"gzip bomb as the linker script", "script.ld", bomb,
       "error: failed to read script.ld from 127.0.0.2:80: body larger than 16777216 bytes\n"},
      {"gzip bomb as the header bundle", "script.h", bomb,
       "error: failed to read script.h from 127.0.0.2:80: body larger than 16777216 bytes\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    n++;
    const std::string idCpu =
        "0000000000000000000000" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    const std::string fwMd5 = "f00000000000000000000000000000" + idCpu.substr(22);
    controller->Serve("/" + c.file, c.answer);

    auto pending = std::async(std::launch::async, [&] {
      return Post(SubmitQuery(idCpu, 1, "blink", fwMd5), Example("blink.c"));
    });
    // A handler that waits for the controller holds up no one else.
    EXPECT_EQ(test_support::HttpGet(base + "/").Status, 200);
    EXPECT_EQ(Get(idCpu, 1).Status, 404);
    HttpAnswerType failed = pending.get();
    EXPECT_EQ(failed.Status, 500);
    EXPECT_TRUE(failed.Body.starts_with(c.want)) << failed.Body;

    // Nothing stored, no source written, and no half firmware directory: the linker script
    // only when it came whole, the headers not at all.
    EXPECT_EQ(Get(idCpu, 1).Status, 404);
    EXPECT_FALSE(fs::exists(InWork("cache") / idCpu));
    EXPECT_EQ(fs::exists(InWork("cache") / fwMd5 / "script.ld"), c.file == "script.h");
    EXPECT_FALSE(fs::exists(InWork("cache") / fwMd5 / "dev.h"));

    controller->Serve("/" + c.file, test_support::ControllerAnswer(Example(c.file)));
    expectServiceWorks(idCpu, 1, fwMd5, "after_" + std::to_string(n));
  }
}

TEST_F(FaultTest, ToolThatCrashesOrIsMissingGives205AndTheNextSourceCompiles) {
  struct Case {
    std::string name;
    std::string tool;
    std::string script; // the fake tool's shell text; empty: the tool is missing
    std::string want;   // the diagnostics
  };
  const Case cases[] = {
      {"compiler killed by a signal", "cc1.exe", "kill -SEGV $$", "process bin/cc1.exe error"},
      {"assembler missing", "as.exe", "", "process bin/as.exe error"},
      {"linker killed after a message", "ld.exe", "echo 'ld: out of luck' >&2; kill -KILL $$",
       "ld: out of luck\r\n"},
  };
  const std::string idCpu = "0102030405060708090a0b40";
  int code = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    code++;
    if (c.script.empty())
      fs::remove(InWork(fs::path("bin") / c.tool));
    else
      test_support::WriteFakeTool(InWork(fs::path("bin") / c.tool), c.script);
    ASSERT_EQ(Post(SubmitQuery(idCpu, code), Example("blink.c")).Status, 202);
    HttpAnswerType failed = Poll(idCpu, code);
    EXPECT_EQ(failed.Status, 205);
    EXPECT_EQ(failed.Body, c.want);

    restoreTool(c.tool);
    expectServiceWorks(idCpu, code, test_support::sampleFwMd5, "fixed_" + std::to_string(code));
  }
}

TEST_F(FaultTest, ToolsInheritOnlyTheirStandardStreams) {
  // An idle client connection, so that the service holds a socket of a client besides its own
  // listening socket while the tool runs.
  platform::UniqueFdType idle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(listener.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Any descriptor above standard error that the compiler finds open is reported as its
  // diagnostics. (A shell cannot tell: its own redirections open descriptors of their own.)
  test_support::WriteFakeTool(InWork("bin/cc1.exe"), R"sh(exec python3 -c "
import os, sys
for n in range(3, 1024):
    try:
        os.fstat(n)
    except OSError:
        continue
    print('descriptor %d is open' % n, file=sys.stderr)
sys.exit(1)")sh");
  const std::string idCpu = "0102030405060708090a0b41";
  ASSERT_EQ(Post(SubmitQuery(idCpu, 1), Example("blink.c")).Status, 202);
  HttpAnswerType failed = Poll(idCpu, 1);
  EXPECT_EQ(failed.Status, 205);
  EXPECT_EQ(failed.Body, "process bin/cc1.exe error");
}

TEST_F(FaultTest, CacheDirectoryThatCannotBeWritten) {
  // Running as root, permission bits stop no write, so a file stands where a directory belongs
  // (and a directory where a file does).
  const fs::path cache = InWork("cache");
  struct Case {
    std::string name;
    std::string idCpu;
    fs::path blocker; // relative to the cache directory
    bool blockerIsFile;
    int status;       // of the submission
    std::string want; // the start of its answer
  };
  const std::string ids[] = {"0102030405060708090a0b51", "0102030405060708090a0b52",
                             "0102030405060708090a0b53", "0102030405060708090a0b54"};
  const Case cases[] = {
      {"cache directory is a file", ids[0], "", true, 500,
       "error: failed to create directory cache/" + test_support::sampleFwMd5 + ": "},
      {"script directory is a file", ids[1], ids[1], true, 500,
       "error: failed to create cache/" + ids[1] + " | "},
      {"source file is a directory", ids[2], fs::path(ids[2]) / "blink.c", false, 500,
       "error: failed to write cache/" + ids[2] + "/blink.c | "},
      {"object file is a directory", ids[3], fs::path(ids[3]) / "blink.o", false, 205, ""},
  };
  const int code = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& idCpu = c.idCpu;
    const fs::path blocker = c.blocker.empty() ? cache : cache / c.blocker;
    if (c.blockerIsFile)
      test_support::WriteFile(blocker, "in the way");
    else
      fs::create_directories(blocker);

    HttpAnswerType a = Post(SubmitQuery(idCpu, code), Example("blink.c"));
    if (c.status == 205) {
      ASSERT_EQ(a.Status, 202) << a.Body;
      a = Poll(idCpu, code);
      EXPECT_EQ(a.Status, 205);
      EXPECT_NE(a.Body.find("blink.o"), std::string::npos) << a.Body;
    } else {
      EXPECT_EQ(a.Status, c.status);
      EXPECT_TRUE(a.Body.starts_with(c.want)) << a.Body;
      EXPECT_EQ(Get(idCpu, code).Status, 404);
    }
    fs::remove_all(blocker);
    expectServiceWorks(idCpu, code, test_support::sampleFwMd5, "unblocked");
  }
}

TEST_F(FaultTest, ClientThatBreaksOffMidBodyLeavesNothingBehind) {
  const std::string idCpu = "0102030405060708090a0b44";
  const std::string source = Example("blink.c");
  const std::string head =
      "POST /compile?" + SubmitQuery(idCpu, 3) +
      " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(source.size()) + "\r\n\r\n";
  EXPECT_EQ(test_support::RawExchange("127.0.0.1", listener.Port(),
                                      head + source.substr(0, source.size() / 2), 100),
            "");
  auto logged = log.WaitForMessages(1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("127.0.0.1 [error] failed read body: ")) << logged[0];
  EXPECT_EQ(Get(idCpu, 3).Status, 404);
  EXPECT_FALSE(fs::exists(InWork("cache") / idCpu));
  expectServiceWorks(idCpu, 3, test_support::sampleFwMd5, "whole");
}

TEST_F(FaultTest, ClientsThatNeverReadTheirAnswerHoldUpNoOneElse) {
  // A megabyte image, as a compile job stores one.
  const std::string idCpu = "0102030405060708090a0b43";
  std::string image(1 << 20, '\0');
  for (size_t i = 0; i < image.size(); i++)
    image[i] = static_cast<char>(i * 7 + i / 4096);
  http_server::Cache().Store(idCpu + ":9", compiled_cache::COMPILE_STATUS_OK,
                             compiled_cache::MakeBytes(image), nullptr, 1);
  const std::string request = "GET /compile?code=9&idCpu=" + idCpu + " HTTP/1.1\r\nHost: x\r\n\r\n";

  // Clients with a small receive window that ask for the image and never read.
  std::vector<platform::UniqueFdType> stuck;
  for (int i = 0; i < 8; i++) {
    platform::UniqueFdType fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(listener.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    stuck.push_back(std::move(fd));
  }

  // Everyone else is served meanwhile, the same image included.
  std::vector<std::future<HttpAnswerType>> others;
  for (int i = 0; i < 10; i++) {
    others.push_back(std::async(std::launch::async, [&] { return Get(idCpu, 9); }));
    others.push_back(
        std::async(std::launch::async, [&] { return test_support::HttpGet(base + "/"); }));
  }
  for (auto& other : others) {
    HttpAnswerType a = other.get();
    EXPECT_EQ(a.Status, 200) << a.Error;
    if (a.Header("Content-Type") == "application/octet-stream") {
      EXPECT_TRUE(a.Body == image) << "image of " << a.Body.size() << " bytes";
    }
  }

  // The stuck clients go away abruptly; the service goes on.
  for (platform::UniqueFdType& fd : stuck) {
    linger abort{1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.Reset();
  }
  HttpAnswerType after = Get(idCpu, 9);
  EXPECT_EQ(after.Status, 200);
  EXPECT_TRUE(after.Body == image);
}

} // namespace
