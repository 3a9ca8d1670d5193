// Compile submissions end to end in one process: the real listener on loopback, a fake
// controller on port 80 of 127.0.0.2, the real toolchain, and polling until the outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "compiler/script_image.hpp"
#include "platform/crc32.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::HttpAnswerType;

using test_support::controllerAddress;
using test_support::Example;
using test_support::ObjcopyText;
using test_support::SubmitQuery;
// The firmware checksum a submission carries when none is given: the first test finds the firmware
// files under cache/ by this name after a plain SubmitQuery.
const std::string fwMd5 = test_support::sampleFwMd5;

// The request tag: CRC-32 of the identifier's bytes in hexadecimal, ">", the script name.
std::string tagOf(const std::string& idCpu, const std::string& name) {
  // Decodes the identifier two hex digits at a time into raw bytes, so "0102…" becomes the bytes
  // 0x01, 0x02 and so on; an odd length or a non-hex pair makes std::stoi throw or read a short
  // pair.
  std::string bytes;
  for (size_t i = 0; i < idCpu.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(idCpu.substr(i, 2), nullptr, 16)));
  // %x prints lowercase without leading zeros, so a CRC below 0x10000000 yields seven digits, as
  // in the tag "2e0dbc4>blink" the other tests expect; sixteen bytes hold any eight digits and the
  // terminator.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", platform::Crc32(bytes));
  return std::string(hex) + ">" + name;
}

// Reads four bytes at offset at as a little-endian value, least significant first; each char goes
// through uint8_t so a byte such as 0xA5 is not sign-extended; bytes 11 00 00 00 give 17.
uint32_t le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

class SubmissionTest : public test_support::ServiceFixtureType {
protected:
  // Counts log messages that contain part at least once; a message with several matches still
  // counts one.
  size_t countMessages(const std::string& part) {
    size_t n = 0;
    for (const std::string& m : log.Messages())
      n += m.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(SubmissionTest, CompilesToTheToolchainsImageAndAnswersResubmissionsFromTheCache) {
  const std::string idCpu = "0102030405060708090a0b03";
  // The first submission of this source is accepted with an empty 202, and the image comes only by
  // polling.
  HttpAnswerType accepted = Post(SubmitQuery(idCpu, 17), Example("blink.c"));
  EXPECT_EQ(accepted.Status, 202);
  EXPECT_EQ(accepted.Body, "");
  EXPECT_EQ(accepted.Header("Content-Length"), "0");

  HttpAnswerType done = Poll(idCpu, 17);
  ASSERT_EQ(done.Status, 200) << done.Body;
  EXPECT_EQ(done.Header("Content-Type"), "application/octet-stream");
  const std::string& image = done.Body;
  ASSERT_GT(image.size(), 32u);
  // The image is a 32-byte header followed by the program: a fixed four-byte start, the code as a
  // little-endian word at 4 (17 is 0x11), sixteen fixed bytes at 8, then the program's CRC-32 at
  // 24 and its length at 28.
  EXPECT_EQ(image.substr(0, 4), std::string("\xA5\xA5\x01\x02", 4));
  EXPECT_EQ(image.substr(4, 4), std::string("\x11\x00\x00\x00", 4));
  EXPECT_EQ(image.substr(8, 16), std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb"
                                             "\xcc\xdd\xee\xff",
                                             16));
  const std::string program = image.substr(32);
  EXPECT_EQ(le32(image, 24), platform::Crc32(program));
  EXPECT_EQ(le32(image, 28), program.size());
  // The program must equal what objcopy makes of the ELF left in the script directory
  // cache/<idCpu>.
  EXPECT_EQ(program, ObjcopyText(work.Path() / "cache" / idCpu / "blink.elf"));

  // The firmware directory holds the linker script and the split headers.
  const fs::path fwDir = work.Path() / "cache" / fwMd5;
  EXPECT_EQ(test_support::ReadFile(fwDir / "script.ld"), Example("script.ld"));
  EXPECT_TRUE(fs::exists(fwDir / "dev.h"));
  EXPECT_TRUE(fs::exists(fwDir / "io.h"));
  // 28 characters cover exactly the tag, a space, "Compiled OK", a space and "| ".
  EXPECT_EQ(log.WaitForMessages(1).at(0).substr(0, 28), "2e0dbc4>blink Compiled OK | ");

  // The same source again, even with another device type and name: the cached image, no
  // compile, no write, no fetch.
  auto elfTime = fs::last_write_time(work.Path() / "cache" / idCpu / "blink.elf");
  // Another name and device type still hit the stored image for this identifier and code, so the
  // answer is 200 at once instead of 202.
  HttpAnswerType again = Post(SubmitQuery(idCpu, 17, "other", fwMd5, 9), Example("blink.c"));
  EXPECT_EQ(again.Status, 200);
  EXPECT_EQ(again.Body, image);
  EXPECT_FALSE(fs::exists(work.Path() / "cache" / idCpu / "other.c"));
  // An unchanged write time of the ELF shows no second compile ran, and the missing other.c shows
  // no source was written.
  EXPECT_EQ(fs::last_write_time(work.Path() / "cache" / idCpu / "blink.elf"), elfTime);
  EXPECT_EQ(controller->RequestCount("/script.ld"), 1);
  EXPECT_EQ(controller->RequestCount("/script.h"), 1);
  EXPECT_EQ(countMessages("Compiled OK"), 1u);
  // The fetch names the controller as host with port 80 explicitly.
  EXPECT_TRUE(controller->LastRequest("/script.ld")
                  .starts_with("GET /script.ld HTTP/1.1\r\nHost: 127.0.0.2:80\r\n"));
}

TEST_F(SubmissionTest, AnotherSourceReplacesTheEntryAndAFailureIs205WithCleanDiagnostics) {
  const std::string idCpu = "0102030405060708090a0b04";
  ASSERT_EQ(Post(SubmitQuery(idCpu, 5), Example("blink.c")).Status, 202);
  ASSERT_EQ(Poll(idCpu, 5).Status, 200);

  const std::string broken = "#include \"dev.h\"\nint main(void)\n{\n  return undefined_name;\n}\n";
  // A second source for the same identifier and code replaces the stored image with a failed
  // outcome.
  ASSERT_EQ(Post(SubmitQuery(idCpu, 5), broken).Status, 202);
  HttpAnswerType failed = Poll(idCpu, 5);
  ASSERT_EQ(failed.Status, 205);
  EXPECT_EQ(failed.Header("Content-Type"), "text/plain");
  EXPECT_TRUE(failed.Body.starts_with(" In function 'main':\r\n4:10: error: ")) << failed.Body;
  EXPECT_NE(failed.Body.find("undefined_name"), std::string::npos);
  EXPECT_EQ(failed.Body.find("cache/"), std::string::npos) << "the script directory is removed";
  // The first line feed directly follows a carriage return, so the diagnostics use CRLF line ends.
  EXPECT_EQ(failed.Body.find("\n"), failed.Body.find("\r\n") + 1);

  // The failed source again: its diagnostics from the cache, not a second compile.
  HttpAnswerType again = Post(SubmitQuery(idCpu, 5), broken);
  EXPECT_EQ(again.Status, 205);
  // The resubmitted failing source gets the stored diagnostics byte for byte.
  EXPECT_EQ(again.Body, failed.Body);
  auto messages = log.WaitForMessages(2);
  ASSERT_EQ(messages.size(), 2u);
  // The recorder drops the line's final line feed.
  EXPECT_EQ(messages[1] + "\n", tagOf(idCpu, "blink") + " Compilation failed \r\n" + failed.Body);
}

TEST_F(SubmissionTest, RefusedSubmissionsAnswerWithTheirErrorsAndStoreNothing) {
  const std::string idCpu = "0102030405060708090a0b03";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
    std::string logLine;
  };
  // The check for main wants "int", one space, "main" and "(" with nothing between; each variant
  // breaks one of these, and an empty body fails it too.
  const Case cases[] = {
      {"no main", "int start(void) { return 0; }", 400, "error: invalid C code\n",
       "2e0dbc4>blink [error] invalid C code"},
      {"main at the start", "main(void) {}", 400, "error: invalid C code\n",
       "2e0dbc4>blink [error] invalid C code"},
      {"tab before main", "int\tmain(void) {}", 400, "error: invalid C code\n",
       "2e0dbc4>blink [error] invalid C code"},
      {"space before the parenthesis", "int main (void) {}", 400, "error: invalid C code\n",
       "2e0dbc4>blink [error] invalid C code"},
      {"empty body", "", 400, "error: invalid C code\n", "2e0dbc4>blink [error] invalid C code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each case leaves WaitForMessages(1) with only this submission's line.
    log.Clear();
    HttpAnswerType a = Post(SubmitQuery(idCpu, 40), c.body);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Body, c.answer);
    EXPECT_EQ(log.WaitForMessages(1), std::vector<std::string>{c.logLine});
  }
  log.Clear();
  HttpAnswerType tooLarge =
      Post(SubmitQuery(idCpu, 40), std::string(9 << 20, ' ') + "int main(void){}");
  EXPECT_EQ(tooLarge.Status, 413);
  EXPECT_TRUE(tooLarge.Body.starts_with("error: source too large")) << tooLarge.Body;
  EXPECT_EQ(log.WaitForMessages(1).size(), 1u);
  EXPECT_EQ(Get(idCpu, 40).Status, 404);
  EXPECT_FALSE(fs::exists(work.Path() / "cache" / idCpu));
}

TEST_F(SubmissionTest, InvalidLinkerScriptIs500AndIsNotFetchedAgain) {
  const std::string md5 = "ffeeddccbbaa99887766554433221100";
  controller->Serve("/script.ld",
                    test_support::ControllerAnswer("SECTIONS { } /* no memory map */"));
  // Both submissions fail with 500, yet the controller is asked once: the rejected script stays in
  // the firmware directory and is checked again instead of fetched again.
  for (int i = 0; i < 2; i++) {
    HttpAnswerType a =
        Post(SubmitQuery("0102030405060708090a0b05", 1, "blink", md5), Example("blink.c"));
    EXPECT_EQ(a.Status, 500);
    EXPECT_EQ(a.Body, "error: invalid cache/" + md5 + "/script.ld\n");
  }
  EXPECT_EQ(controller->RequestCount("/script.ld"), 1);
  EXPECT_EQ(Get("0102030405060708090a0b05", 1).Status, 404);
}

TEST_F(SubmissionTest, ControllerThatIsDownIs500WithTheFetchError) {
  const std::string idCpu = "0102030405060708090a0b06";
  HttpAnswerType a = Post(SubmitQuery(idCpu, 2, "blink", "0f0e0d0c0b0a09080706050403020100"),
                          Example("blink.c"), "127.0.0.3");
  EXPECT_EQ(a.Status, 500);
  EXPECT_TRUE(a.Body.starts_with("error: failed to fetch script.ld from 127.0.0.3:80: ")) << a.Body;
  EXPECT_EQ(Get(idCpu, 2).Status, 404);
  // The source is never written when the firmware cannot be had.
  EXPECT_FALSE(fs::exists(work.Path() / "cache" / idCpu / "blink.c"));
}

TEST_F(SubmissionTest, ControllerAnswering404ForTheBundleIs500WithItsStatus) {
  const std::string md5 = "aa00000000000000000000000000000a";
  controller->Serve("/script.h", test_support::ControllerAnswer("no such file", 404));
  HttpAnswerType a =
      Post(SubmitQuery("0102030405060708090a0b07", 3, "blink", md5), Example("blink.c"));
  EXPECT_EQ(a.Status, 500);
  // The controller's status goes into the answer, and the same text, after the tag, into the log.
  EXPECT_EQ(a.Body, "error: non-OK status 404 when fetching script.h from 127.0.0.2:80\n");
  EXPECT_EQ(log.WaitForMessages(1).at(0),
            tagOf("0102030405060708090a0b07", "blink") +
                " [error] non-OK status 404 when fetching script.h from 127.0.0.2:80");
}

TEST_F(SubmissionTest, ClientThatBreaksOffMidBodyIsLogged) {
  // Content-Length promises 1000 bytes but only a few follow before the client breaks off.
  std::string head = "POST /compile?" + SubmitQuery("0102030405060708090a0b08", 4) +
                     " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nint main(";
  test_support::RawExchange("127.0.0.1", listener.Port(), head, 100);
  auto messages = log.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  // With no valid submission read, the log line carries the client's address instead of a tag.
  EXPECT_TRUE(messages[0].starts_with("127.0.0.1 [error] failed read body: ")) << messages[0];
}

TEST_F(SubmissionTest, TwentyControllersAtOnceForOneNewFirmware) {
  const std::string md5 = "1234567890abcdef1234567890abcdef";
  std::vector<std::future<HttpAnswerType>> posts;
  // Twenty-two fixed hex digits and two from i make the 24 of an identifier; 25 bytes leave room
  // for the terminator.
  auto idOf = [](int i) {
    char id[25];
    std::snprintf(id, sizeof id, "aabbccddeeff0011223344%02x", i);
    return std::string(id);
  };
  for (int i = 0; i < 20; i++)
    posts.push_back(std::async(std::launch::async, [&, i] {
      std::string source = Example("blink.c") + "\nint variant" + std::to_string(i) + ";\n";
      return Post(SubmitQuery(idOf(i), 100 + i, "blink", md5), source);
    }));
  for (auto& p : posts)
    EXPECT_EQ(p.get().Status, 202);
  for (int i = 0; i < 20; i++) {
    HttpAnswerType done = Poll(idOf(i), 100 + i);
    ASSERT_EQ(done.Status, 200) << i << ": " << done.Body;
    EXPECT_EQ(done.Body.substr(32), ObjcopyText(work.Path() / "cache" / idOf(i) / "blink.elf"));
  }
  // Twenty submissions for one unknown firmware arrive together, yet each firmware file is fetched
  // once, so all wait on a single fetch.
  EXPECT_EQ(controller->RequestCount("/script.ld"), 1);
  EXPECT_EQ(controller->RequestCount("/script.h"), 1);
  EXPECT_TRUE(fs::exists(work.Path() / "cache" / md5 / "io.h"));
}

} // namespace

namespace {

TEST_F(SubmissionTest, InvalidParametersAreRefusedInTheirOrderWith400) {
  const std::string id = "0102030405060708090a0b0c";
  struct Case {
    std::string query;
    std::string message;
  };
  // Parameters are checked as code, dev, name, idCpu, fwMd5; each case makes the ones before it
  // valid: code 0 and 65535 fail, dev 0 and 256 fail while 1 and 255 pass, "+" decodes to a space,
  // uppercase hex is refused, and a missing fwMd5 reports an empty value.
  const Case cases[] = {
      {"", "invalid code:0"},
      {"code=65535&dev=0&name=a&idCpu=x&fwMd5=y", "invalid code:65535"},
      {"code=1&dev=0&name=a&idCpu=x&fwMd5=y", "invalid dev:0"},
      {"code=1&dev=256", "invalid dev:256"},
      {"code=1&dev=1&name=ab", "invalid name:ab"},
      {"code=1&dev=255&name=my+script", "invalid name:my script"},
      {"code=1&dev=2&name=my-script", "invalid name:my-script"},
      {"code=1&dev=2&name=blink&idCpu=0102030405060708090A0B0C",
       "invalid hex:0102030405060708090A0B0C"},
      {"code=1&dev=2&name=blink&idCpu=" + id + "&fwMd5=" + std::string(30, 'a'),
       "invalid hex:" + std::string(30, 'a')},
      {"code=1&dev=2&name=blink&idCpu=" + id, "invalid hex:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    log.Clear();
    HttpAnswerType a = Post(c.query, Example("blink.c"));
    EXPECT_EQ(a.Status, 400);
    EXPECT_EQ(a.Body, "error: " + c.message + "\n");
    // Without a valid identifier there is no tag, so the line starts with the submitter's address.
    EXPECT_EQ(log.WaitForMessages(1), std::vector<std::string>{"127.0.0.2 [error] " + c.message});
  }
  // No refused request ever reaches the controller.
  EXPECT_EQ(controller->RequestCount("/script.ld"), 0);
}

} // namespace
