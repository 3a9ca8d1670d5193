// The service under load: a thousand idle keep-alive connections held open while fifty
// submissions compile and two hundred clients poll for them. Every request gets its right
// answer, no result is lost, and memory comes back to its level when the load has passed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <malloc.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/unique_fd.hpp"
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

struct answerType {
  int Status = 0; // 0: no answer within the time limit, or a broken one
  std::string Body;
};

// One keep-alive HTTP/1.1 connection to the listener, for requests one after another. Every
// read waits at most ten seconds.
class connectionType {
public:
  explicit connectionType(int port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected =
        fd.Valid() && ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool Connected() const { return connected; }

  bool Send(const std::string& target) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: load\r\n\r\n";
    return ::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
  }

  answerType Receive() {
    answerType answer;
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos)
      if (!fill())
        return answer;
    const std::string head = pending.substr(0, headEnd + 4);
    pending.erase(0, headEnd + 4);
    size_t length = 0;
    if (size_t at = head.find("\r\nContent-Length: "); at != std::string::npos)
      length = std::stoul(head.substr(at + 18));
    while (pending.size() < length)
      if (!fill())
        return answer;
    if (head.size() < 12 || !head.starts_with("HTTP/1.1 "))
      return answer;
    answer.Status = std::stoi(head.substr(9, 3));
    answer.Body = pending.substr(0, length);
    pending.erase(0, length);
    return answer;
  }

  answerType Request(const std::string& target) { return Send(target) ? Receive() : answerType{}; }

private:
  bool fill() {
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1)
      return false;
    char buf[65536];
    ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  }

  platform::UniqueFdType fd;
  bool connected = false;
  std::string pending;
};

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
    std::vector<std::unique_ptr<connectionType>> idle;
    for (int i = 0; i < idleConnections; i++) {
      idle.push_back(std::make_unique<connectionType>(listener.Port()));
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
        connectionType c(listener.Port());
        const auto deadline = std::chrono::steady_clock::now() + 3min;
        while (std::chrono::steady_clock::now() < deadline) {
          answerType a = c.Request(resultTarget(round, job));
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
      answerType a = idle[static_cast<size_t>(i)]->Receive();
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
