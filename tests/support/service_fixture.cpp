// The compile service in the test's own process for end-to-end tests.
#include "support/service_fixture.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sched.h>
#include <thread>

#include "platform/crc32.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace test_support {
namespace {

// Supports end-to-end compile tests. It builds submission queries, reads example files, and checks
// the script image the service returns, field by field, against the submission. It also runs the
// service's listener next to a fake controller that serves the linker script and header. SetUp
// starts the controller before it registers the routes and starts the listener, and Get sends its
// requests from the controller address. EnterIsolatedHost does the same setup for an executable
// run on its own, inside a fresh network namespace.
uint32_t le(const std::string& s, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; i--)
    value = value << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return value;
}

// Each pair of hex digits becomes one byte, and an odd last digit is dropped: "0a1" gives the
// single byte 0x0a.
std::string hexBytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

} // namespace

std::string Example(const std::string& name) {
  return ReadFile(std::filesystem::path(ZELVARION_SOURCE_DIR) / "examples" / name);
}

std::string SubmitQuery(const std::string& idCpu, int code, const std::string& name,
                        const std::string& fwMd5, int dev) {
  // Values are joined as given, without URL encoding.
  return "code=" + std::to_string(code) + "&dev=" + std::to_string(dev) + "&name=" + name +
         "&idCpu=" + idCpu + "&fwMd5=" + fwMd5;
}

FakeAnswerType ControllerAnswer(std::string body, int status) {
  FakeAnswerType a;
  a.Status = status;
  a.Body = std::move(body);
  return a;
}

// Writes the .text bytes next to the ELF with ".text.bin" appended and reads them back. A nonzero
// exit from objcopy fails the test, but the file is still read.
std::string ObjcopyText(const std::filesystem::path& elf) {
  std::filesystem::path out = elf.string() + ".text.bin";
  std::string command =
      "arm-none-eabi-objcopy -O binary -j .text '" + elf.string() + "' '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return ReadFile(out);
}

std::string CheckScriptImage(const std::string& image, int code, int dev,
                             const std::string& fwMd5) {
  // At least one byte must follow the 32-byte header.
  EXPECT_GT(image.size(), 32u);
  if (image.size() <= 32)
    return {};
  const std::string program = image.substr(32);
  bool ok = true;
  // Every check reports its own text and all of them run even after one fails, so a single image
  // shows every wrong field.
  auto expect = [&](bool condition, const char* what) {
    EXPECT_TRUE(condition) << what;
    ok = ok && condition;
  };
  // Little-endian layout: bytes 0-1 signature, 2 version, 3 device type, 4-5 script code, 8-23 the
  // firmware MD5 as raw bytes, 24-27 the CRC-32 of the program, 28-31 its length. Bytes 6-7 are
  // not checked.
  expect(le(image, 0, 2) == 0xA5A5 && le(image, 2, 1) == 1, "signature and version");
  expect(le(image, 3, 1) == static_cast<uint32_t>(dev), "device type");
  expect(le(image, 4, 2) == static_cast<uint32_t>(code), "script code");
  expect(image.substr(8, 16) == hexBytes(fwMd5), "firmware MD5");
  expect(le(image, 24, 4) == platform::Crc32(program), "checksum of the program");
  expect(le(image, 28, 4) == program.size(), "length of the program");
  return ok ? program : std::string();
}

void ServiceFixtureType::SetUp() {
  // Port 80 is privileged, so without the rights the test is skipped rather than failed.
  auto started = FakeHttpServerType::Start(controllerAddress, 80);
  if (!started)
    GTEST_SKIP() << "cannot listen on " << controllerAddress
                 << ":80 (needs root): " << started.error().Text;
  controller = std::move(*started);
  controller->Serve("/script.ld", ControllerAnswer(Example("script.ld")));
  controller->Serve("/script.h", ControllerAnswer(Example("script.h")));
  LayToolchain(work.Path());
  http_server::RegisterRoutes(listener, "cache");
  // Port "0" lets the system choose, and base is built from the port actually taken.
  ASSERT_TRUE(listener.Start("127.0.0.1", "0"));
  base = "http://127.0.0.1:" + std::to_string(listener.Port());
}

HttpAnswerType ServiceFixtureType::Post(const std::string& query, const std::string& body,
                                        const std::string& from) {
  return HttpPost(base + "/compile?" + query, body, from);
}

HttpAnswerType ServiceFixtureType::Get(const std::string& idCpu, int code) {
  return HttpGet(base + "/compile?code=" + std::to_string(code) + "&idCpu=" + idCpu,
                 controllerAddress);
}

HttpAnswerType ServiceFixtureType::Poll(const std::string& idCpu, int code,
                                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HttpAnswerType a = Get(idCpu, code);
  // Asks again every 20 ms while the answer is 202. After the deadline the last 202 is returned as
  // it is, so callers must check Status.
  while (a.Status == 202 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a = Get(idCpu, code);
  }
  return a;
}

platform::Result<std::unique_ptr<FakeHttpServerType>>
EnterIsolatedHost(const std::filesystem::path& dir) {
  LayToolchain(dir);
  // The address and the controller set up below belong to the new namespace, so the controller
  // listens there and not on the host's network.
  if (::unshare(CLONE_NEWNET) != 0)
    return platform::Fail(platform::SysError("cannot make a network namespace (needs root): unshare",
                                             "", errno));
  // Loopback starts down in a new namespace, so it is brought up before the address is added.
  RunChecked(dir, {"ip", "link", "set", "lo", "up"});
  RunChecked(dir, {"ip", "addr", "add", "10.77.0.1/24", "dev", "lo"});
  auto controller = FakeHttpServerType::Start(controllerAddress, 80);
  if (!controller)
    return platform::Fail(controller.error());
  (*controller)->Serve("/script.ld", ControllerAnswer(Example("script.ld")));
  (*controller)->Serve("/script.h", ControllerAnswer(Example("script.h")));
  return std::move(*controller);
}

} // namespace test_support
