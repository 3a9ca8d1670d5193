// The compile service in the test's own process for end-to-end tests: the real listener with the
// service's routes on loopback, a working directory with the toolchain bundle, and a fake
// controller on port 80 of 127.0.0.2 that serves the sample firmware's files.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "http_server/listener.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/log_recorder.hpp"
#include "support/work_dir.hpp"

namespace test_support {

// The address that submissions come from, where the fake controller listens on port 80.
inline const std::string controllerAddress = "127.0.0.2";
// The firmware of the sample submissions.
inline const std::string sampleFwMd5 = "00112233445566778899aabbccddeeff";

// A file of the repository's examples/ directory.
std::string Example(const std::string& name);

// The query of a submission.
std::string SubmitQuery(const std::string& idCpu, int code, const std::string& name = "blink",
                        const std::string& fwMd5 = sampleFwMd5, int dev = 2);

// An answer of the fake controller: status and body.
FakeAnswerType ControllerAnswer(std::string body, int status = 200);

// The bytes that the toolchain's own objcopy takes from the .text section of an ELF file.
std::string ObjcopyText(const std::filesystem::path& elf);

// Checks a script image against its submission: header fields, checksum and length of the
// program that follows. Returns the program image (empty after a failed check).
std::string CheckScriptImage(const std::string& image, int code, int dev,
                             const std::string& fwMd5 = sampleFwMd5);

// For tests that run the executable: lays the toolchain bundle out in dir, moves the calling
// thread into a network namespace of its own (which needs root) with loopback up and 10.77.0.1
// on it, so that the service finds an address for its label, and starts the fake controller on
// 127.0.0.2:80 with the sample firmware. Fails with the reason when no namespace can be made.
platform::Result<std::unique_ptr<FakeHttpServerType>>
EnterIsolatedHost(const std::filesystem::path& dir);

// The fixture: skips the test where port 80 of 127.0.0.2 cannot be taken (it needs root). The
// working directory is the process's while the test runs; the listener serves on 127.0.0.1 with
// the cache directory "cache" there.
class ServiceFixtureType : public testing::Test {
protected:
  void SetUp() override;

  HttpAnswerType Post(const std::string& query, const std::string& body,
                      const std::string& from = controllerAddress);
  HttpAnswerType Get(const std::string& idCpu, int code);
  // Polls with GET until the answer is no longer 202, for at most limit.
  HttpAnswerType Poll(const std::string& idCpu, int code,
                      std::chrono::milliseconds limit = std::chrono::minutes(1));
  // The path of a file in the working directory.
  std::filesystem::path InWork(const std::filesystem::path& relative) const {
    return work.Path() / relative;
  }

  WorkDirType work;
  LogRecorderType log;
  std::unique_ptr<FakeHttpServerType> controller;
  http_server::ListenerType listener;
  std::string base; // "http://127.0.0.1:<port>"
};

} // namespace test_support
