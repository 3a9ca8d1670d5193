// The service under load: a thousand idle keep-alive connections held open while fifty
// submissions compile and two hundred clients poll for them. Every request gets its right
// answer, no result is lost, and memory comes back to its level when the load has passed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <malloc.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/keep_alive_client.hpp"
#include "support/service_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int idleConnections = 1000;
constexpr int submissions = 50;
constexpr int pollers = 200;

// Whether memory figures mean anything: the sanitizers keep freed memory aside on purpose.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool plainBuild = false;
#else
constexpr bool plainBuild = true;
#endif

// The resident set of this process in bytes, after giving back what the allocator holds free.
size_t residentBytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

class LoadTest : public test_support::ServiceFixtureType {
protected:
  void SetUp() override {
    // Both ends of every connection live in this process.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4 * idleConnections)
      GTEST_SKIP() << "too few file descriptors allowed: " << limit.rlim_cur;
    ServiceFixtureType::SetUp();
  }

  static std::string idOf(int round, int job) {
    char id[25];
    std::snprintf(id, sizeof id, "10ad00000000000000%02x%04x", round, job);
    return id;
  }
  static std::string resultTarget(int round, int job) {
    return "/compile?code=" + std::to_string(1000 + job) + "&idCpu=" + idOf(round, job);
  }

  // One round of the load; fails the test on any wrong answer or lost result.
  void runRound(int round) {
    // The idle connections: each has had one answer and then waits.
    std::vector<std::unique_ptr<test_support::KeepAliveClientType>> idle;
    for (int i = 0; i < idleConnections; i++) {
      idle.push_back(
          std::make_unique<test_support::KeepAliveClientType>("127.0.0.1", listener.Port()));
      ASSERT_TRUE(idle.back()->Connected() && idle.back()->Send("/")) << "connection " << i;
    }
    for (auto& c : idle)
      ASSERT_EQ(c->Receive().Status, 200);

    // The submissions, from a few clients at once; each source differs.
    std::vector<std::future<test_support::HttpAnswerType>> posted;
    for (int t = 0; t < 10; t++)
      posted.push_back(std::async(std::launch::async, [&, t] {
        test_support::HttpAnswerType last;
        for (int job = t; job < submissions; job += 10) {
          std::string source = test_support::Example("blink.c") + "\nint load" +
                               std::to_string(round) + "_" + std::to_string(job) + ";\n";
          last = Post(test_support::SubmitQuery(idOf(round, job), 1000 + job, "blink",
                                                test_support::sampleFwMd5, 1 + job % 5),
                      source);
          if (last.Status != 202)
            return last;
        }
        return last;
      }));
    for (auto& p : posted) {
      test_support::HttpAnswerType a = p.get();
      EXPECT_EQ(a.Status, 202) << a.Body << a.Error;
    }

    // The pollers: four for each job, each on a keep-alive connection of its own, until the
    // image comes. While the job runs, the only right answer is 202 with nothing in it.
    std::vector<std::string> images(pollers);
    std::mutex wrongMutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> threads;
    for (int k = 0; k < pollers; k++)
      threads.emplace_back([&, k] {
        const int job = k % submissions;
        test_support::KeepAliveClientType c("127.0.0.1", listener.Port());
        const auto deadline = std::chrono::steady_clock::now() + 3min;
        while (std::chrono::steady_clock::now() < deadline) {
          test_support::KeepAliveAnswerType a = c.Request(resultTarget(round, job));
          if (a.Status == 202 && a.Body.empty()) {
            std::this_thread::sleep_for(25ms);
            continue;
          }
          if (a.Status == 200)
            images[static_cast<size_t>(k)] = a.Body;
          else {
            std::lock_guard lock(wrongMutex);
            wrong.push_back("job " + std::to_string(job) + ": " + std::to_string(a.Status) + " " +
                            a.Body);
          }
          return;
        }
      });
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(wrong, std::vector<std::string>());

    for (int job = 0; job < submissions; job++) {
      SCOPED_TRACE("job " + std::to_string(job));
      const std::string& image = images[static_cast<size_t>(job)];
      for (int k = job; k < pollers; k += submissions)
        EXPECT_TRUE(images[static_cast<size_t>(k)] == image) << "poller " << k;
      std::string program = test_support::CheckScriptImage(image, 1000 + job, 1 + job % 5);
      EXPECT_TRUE(program ==
                  test_support::ObjcopyText(InWork("cache") / idOf(round, job) / "blink.elf"));
    }

    // Every idle connection still answers, with the image of a job.
    for (int i = 0; i < idleConnections; i++)
      ASSERT_TRUE(idle[static_cast<size_t>(i)]->Send(resultTarget(round, i % submissions)));
    for (int i = 0; i < idleConnections; i++) {
      test_support::KeepAliveAnswerType a = idle[static_cast<size_t>(i)]->Receive();
      ASSERT_EQ(a.Status, 200) << "connection " << i;
      EXPECT_TRUE(a.Body == images[static_cast<size_t>(i % submissions)]) << "connection " << i;
    }
  }
};

TEST_F(LoadTest, IdleConnectionsSubmissionsAndPollersAllAnsweredAndMemoryComesBack) {
  // The firmware is fetched and the first compile done before anything is measured.
  ASSERT_EQ(Post(test_support::SubmitQuery("10ad000000000000000000ff", 1),
                 test_support::Example("blink.c"))
                .Status,
            202);
  ASSERT_EQ(Poll("10ad000000000000000000ff", 1).Status, 200);
  const size_t before = residentBytes();

  // Two rounds: the first may raise the level once (threads, buffers kept for reuse); a second
  // that raised it again would be keeping something of every request.
  runRound(1);
  if (HasFatalFailure())
    return;
  const size_t afterFirst = residentBytes();
  runRound(2);
  if (HasFatalFailure())
    return;
  const size_t afterSecond = residentBytes();
  std::printf("resident set: %zu KiB before, %zu KiB after one round, %zu KiB after two\n",
              before / 1024, afterFirst / 1024, afterSecond / 1024);
  if (plainBuild) {
    EXPECT_LT(afterFirst, before + (64u << 20));
    EXPECT_LT(afterSecond, afterFirst + (8u << 20));
  }
}

} // namespace
