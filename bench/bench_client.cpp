// Timing loops of the benchmark: compile round trips, direct toolchain runs, a burst of
// submissions, idle keep-alive connections and start-up time. Each prints one figure per line.
//
// Loopback only: every connection goes to 127.0.0.1, from the fake controller's address when a
// source address is given. Every loop is bounded in count and in time.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compiler/toolchain.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace {

using clockType = std::chrono::steady_clock;
using namespace std::chrono_literals;

// No single wait in this program lasts longer than this; a loop past it gives up.
constexpr auto giveUpAfter = 120s;

double msSince(clockType::time_point start) {
  return std::chrono::duration<double, std::milli>(clockType::now() - start).count();
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_client: %s\n", message.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    die("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct answerType {
  int Status = 0; // 0: no answer (connection failed or closed)
  std::string Body;
};

// One HTTP/1.1 client connection to 127.0.0.1:port with keep-alive, opened again when the server
// closed it. Answers must carry a Content-Length, as the service's and nginx's do.
class connectionType {
public:
  connectionType(int port, std::string source) : port(port), source(std::move(source)) {}
  ~connectionType() { Close(); }
  connectionType(const connectionType&) = delete;
  connectionType& operator=(const connectionType&) = delete;

  bool Open() {
    Close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        die("bind " + source + ": " + std::strerror(errno));
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
      Close();
      return false;
    }
    return true;
  }

  void Close() {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
    pending.clear();
  }

  bool IsOpen() const { return fd >= 0; }

  answerType Request(const std::string& method, const std::string& target,
                     const std::string& body = {}) {
    if (fd < 0 && !Open())
      return {};
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (method == "POST")
      request +=
          "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (!writeAll(request)) {
      // A keep-alive connection that the server closed meanwhile: once more on a new one.
      if (!Open() || !writeAll(request))
        return {};
    }
    return readAnswer();
  }

private:
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool fill() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      pending.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  answerType readAnswer() {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) {
        Close();
        return {};
      }
    std::string head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    answerType answer;
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0)
      die("malformed answer: " + head);
    answer.Status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    bool closing = false;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::string lower;
      for (char c : line)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-length:"))
        length = std::strtoull(line.c_str() + 15, nullptr, 10);
      else if (lower.starts_with("connection:") && lower.find("close") != std::string::npos)
        closing = true;
    }
    while (pending.size() < length)
      if (!fill()) {
        Close();
        return {};
      }
    answer.Body = pending.substr(0, length);
    pending.erase(0, length);
    if (closing)
      Close();
    return answer;
  }

  int port;
  std::string source;
  int fd = -1;
  std::string pending;
};

std::string compileQuery(int code, const std::string& idCpu, const std::string& fwMd5,
                         const std::string& name) {
  return "/compile?code=" + std::to_string(code) + "&dev=2&name=" + name + "&idCpu=" + idCpu +
         "&fwMd5=" + fwMd5;
}

std::string resultQuery(int code, const std::string& idCpu) {
  return "/compile?code=" + std::to_string(code) + "&idCpu=" + idCpu;
}

// Posts source and polls every pollEvery until the script image arrives; the time it took.
double submitAndFetch(connectionType& conn, int code, const std::string& idCpu,
                      const std::string& fwMd5, const std::string& name, const std::string& source,
                      std::chrono::microseconds pollEvery) {
  const auto start = clockType::now();
  answerType posted = conn.Request("POST", compileQuery(code, idCpu, fwMd5, name), source);
  int status = posted.Status;
  while (status == 202) {
    if (clockType::now() - start > giveUpAfter)
      die("no result for " + idCpu + " in time");
    std::this_thread::sleep_for(pollEvery);
    status = conn.Request("GET", resultQuery(code, idCpu)).Status;
  }
  if (status != 200)
    die("compile of " + idCpu + " ended with status " + std::to_string(status));
  return msSince(start);
}

// The source of run i: the same script behind a comment of its own, so that every run compiles.
std::string variant(const std::string& source, const std::string& tag) {
  return "/* " + tag + " */\n" + source;
}

std::string idCpuOf(int seed, int index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "b0b0%08x%012x", seed, index);
  return buf;
}

// roundtrip PORT RUNS SOURCE IDCPU FWMD5 NAME TAG [POLLUS]: one compile round trip per run,
// polled every millisecond (or every POLLUS microseconds), from the controller's address.
int roundTrip(const std::vector<std::string>& args) {
  if (args.size() != 7 && args.size() != 8)
    die("usage: roundtrip PORT RUNS SOURCE IDCPU FWMD5 NAME TAG [POLLUS]");
  const std::chrono::microseconds pollEvery(args.size() == 8 ? std::stoi(args[7]) : 1000);
  const int port = std::stoi(args[0]);
  const int runs = std::stoi(args[1]);
  const std::string source = readFile(args[2]);
  connectionType conn(port, "127.0.0.2");
  for (int i = 0; i < runs; i++) {
    double ms = submitAndFetch(conn, 17, args[3], args[4], args[5],
                               variant(source, args[6] + " run " + std::to_string(i)), pollEvery);
    std::printf("%.3f\n", ms);
    std::fflush(stdout);
  }
  return 0;
}

// The three steps of one compile, with the service's command lines, relative to the working
// directory.
std::vector<std::vector<std::string>>
toolSteps(const std::string& fwDir, const std::string& scriptDir, const std::string& name) {
  const std::string c = scriptDir + "/" + name + ".c", s = scriptDir + "/" + name + ".s",
                    o = scriptDir + "/" + name + ".o", elf = scriptDir + "/" + name + ".elf";
  return {
      {"bin/cc1.exe", "-std=c99", "-mcpu=cortex-m4", "-mfpu=fpv4-sp-d16", "-mfloat-abi=hard",
       "-mthumb", "-funsigned-char", "-fshort-enums", "-fshort-wchar", "-Os", "-quiet",
       "-fno-optimize-sibling-calls", "-I", "include", "-I", fwDir, "-o", s, c},
      {"bin/as.exe", "-mcpu=cortex-m4", "-mfpu=fpv4-sp-d16", "-mfloat-abi=hard", "-mthumb", "-o", o,
       s},
      {"bin/ld.exe", "-T", fwDir + "/script.ld", "-o", elf, o},
  };
}

void runTools(const std::string& fwDir, const std::string& scriptDir, const std::string& name) {
  for (const auto& step : toolSteps(fwDir, scriptDir, name)) {
    platform::ProcessResultType run =
        platform::RunProcess(step, step[0] == "bin/cc1.exe" ? platform::PROCESS_STDOUT_INHERIT
                                                            : platform::PROCESS_STDOUT_NULL);
    if (!run.ExitStatus || *run.ExitStatus != 0)
      die(step[0] + " failed on " + scriptDir + ": " + run.Stderr);
  }
}

// Per run, compile runs over every script directory, parallel at a time; prints the time of each
// run. args: RUNS PARALLEL FWDIR NAME SCRIPTDIR...
template <typename CompileType>
int eachRun(const std::vector<std::string>& args, CompileType compileOne) {
  const int runs = std::stoi(args[0]);
  const int parallel = std::stoi(args[1]);
  const std::vector<std::string> dirs(args.begin() + 4, args.end());
  for (int i = 0; i < runs; i++) {
    std::atomic<size_t> next{0};
    const auto start = clockType::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; w++)
      workers.emplace_back([&] {
        for (size_t d; (d = next++) < dirs.size();)
          compileOne(args[2], dirs[d], args[3]);
      });
    for (auto& worker : workers)
      worker.join();
    std::printf("%.3f\n", msSince(start));
    std::fflush(stdout);
  }
  return 0;
}

// tools RUNS PARALLEL FWDIR NAME SCRIPTDIR...: the three tools started directly over every script
// directory, PARALLEL at a time.
int tools(const std::vector<std::string>& args) {
  if (args.size() < 5)
    die("usage: tools RUNS PARALLEL FWDIR NAME SCRIPTDIR...");
  return eachRun(args, runTools);
}

// driver RUNS PARALLEL FWDIR NAME SCRIPTDIR...: as tools, but through the service's own toolchain
// driver, jailed as the service runs it.
int driver(const std::vector<std::string>& args) {
  if (args.size() < 5)
    die("usage: driver RUNS PARALLEL FWDIR NAME SCRIPTDIR...");
  compiler::PrepareToolchainJail();
  return eachRun(
      args, [&](const std::string& fwDir, const std::string& scriptDir, const std::string& name) {
        if (platform::Status done = compiler::compile(fwDir, scriptDir, name); !done)
          die("driver failed: " + done.error().Text);
      });
}

// burst PORT COUNT SOURCE FWMD5 NAME SEED POLLMS: COUNT controllers submit distinct scripts at
// once and poll every POLLMS until their images arrive; the time until the last one has it. The
// script directories, one per line, go to standard error for the toolchain comparison.
int burst(const std::vector<std::string>& args) {
  if (args.size() != 7)
    die("usage: burst PORT COUNT SOURCE FWMD5 NAME SEED POLLMS");
  const int port = std::stoi(args[0]);
  const int count = std::stoi(args[1]);
  const std::string source = readFile(args[2]);
  const int seed = std::stoi(args[5]);
  const auto pollEvery = std::chrono::milliseconds(std::stoi(args[6]));

  std::vector<std::unique_ptr<connectionType>> conns;
  for (int i = 0; i < count; i++) {
    conns.push_back(std::make_unique<connectionType>(port, "127.0.0.2"));
    if (!conns.back()->Open())
      die("cannot connect");
  }
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  std::vector<std::thread> controllers;
  for (int i = 0; i < count; i++)
    controllers.emplace_back([&, i] {
      std::unique_lock lock(mutex);
      go.wait(lock, [&] { return started; });
      lock.unlock();
      submitAndFetch(*conns[i], 17, idCpuOf(seed, i), args[3], args[4],
                     variant(source, "controller " + std::to_string(i)), pollEvery);
    });
  std::this_thread::sleep_for(50ms);
  const auto start = clockType::now();
  {
    std::lock_guard lock(mutex);
    started = true;
  }
  go.notify_all();
  for (auto& controller : controllers)
    controller.join();
  std::printf("%.3f\n", msSince(start));
  for (int i = 0; i < count; i++)
    std::fprintf(stderr, "%s\n", idCpuOf(seed, i).c_str());
  return 0;
}

// fill PORT COUNT PARALLEL SOURCE FWMD5 NAME SEED: COUNT distinct controllers each submit one
// script, PARALLEL in flight at a time, polled every millisecond until the outcome; the time it
// took in all, then how many outcomes were images (200) and diagnostics (205).
int fill(const std::vector<std::string>& args) {
  if (args.size() != 7)
    die("usage: fill PORT COUNT PARALLEL SOURCE FWMD5 NAME SEED");
  const int port = std::stoi(args[0]);
  const int count = std::stoi(args[1]);
  const int parallel = std::stoi(args[2]);
  const std::string source = readFile(args[3]);
  const int seed = std::stoi(args[6]);
  std::atomic<int> next{0}, images{0}, diagnostics{0};
  const auto start = clockType::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; w++)
    workers.emplace_back([&] {
      connectionType conn(port, "127.0.0.2");
      for (int i; (i = next++) < count;) {
        const std::string idCpu = idCpuOf(seed, i);
        const auto submitted = clockType::now();
        int status = conn.Request("POST", compileQuery(17, idCpu, args[4], args[5]),
                                  variant(source, "controller " + std::to_string(i)))
                         .Status;
        while (status == 202 && clockType::now() - submitted < giveUpAfter) {
          std::this_thread::sleep_for(1ms);
          status = conn.Request("GET", resultQuery(17, idCpu)).Status;
        }
        if (status == 200)
          images++;
        else if (status == 205)
          diagnostics++;
        else
          die("submission of " + idCpu + " ended with status " + std::to_string(status));
      }
    });
  for (auto& worker : workers)
    worker.join();
  std::printf("%.3f\n%d\n%d\n", msSince(start), images.load(), diagnostics.load());
  return 0;
}

// idle PORT COUNT: opens COUNT keep-alive connections, one request on each, prints "ready" and
// holds them until standard input closes (or the time limit passes).
int idle(const std::vector<std::string>& args) {
  if (args.size() != 2)
    die("usage: idle PORT COUNT");
  const int port = std::stoi(args[0]);
  const int count = std::stoi(args[1]);
  std::vector<std::unique_ptr<connectionType>> conns;
  for (int i = 0; i < count; i++) {
    conns.push_back(std::make_unique<connectionType>(port, ""));
    answerType answer = conns.back()->Request("GET", "/");
    if (answer.Status == 0 || !conns.back()->IsOpen())
      die("connection " + std::to_string(i) + " was not kept open");
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const auto start = clockType::now();
  char c;
  while (clockType::now() - start<giveUpAfter&& ::read(STDIN_FILENO, &c, 1)> 0) {
  }
  return 0;
}

// startup PORT RUNS PROGRAM ARGS...: starts the program, polls every millisecond until its port
// answers an HTTP request, stops it with SIGTERM; the time to the first answer of each run.
int startup(const std::vector<std::string>& args) {
  if (args.size() < 3)
    die("usage: startup PORT RUNS PROGRAM ARGS...");
  const int port = std::stoi(args[0]);
  const int runs = std::stoi(args[1]);
  std::vector<char*> argv;
  for (size_t i = 2; i < args.size(); i++)
    argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  for (int i = 0; i < runs; i++) {
    const auto start = clockType::now();
    pid_t pid = -1;
    if (int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ))
      die(std::string("posix_spawn: ") + std::strerror(rc));
    std::optional<double> answered;
    while (!answered && clockType::now() - start < giveUpAfter) {
      connectionType conn(port, "");
      if (conn.Open() && conn.Request("GET", "/").Status != 0)
        answered = msSince(start);
      else
        std::this_thread::sleep_for(1ms);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!answered)
      die("no answer from " + args[2]);
    std::printf("%.3f\n", *answered);
    std::fflush(stdout);
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    die("usage: bench_client roundtrip|tools|driver|burst|fill|idle|startup ...");
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "roundtrip")
    return roundTrip(args);
  if (command == "tools")
    return tools(args);
  if (command == "driver")
    return driver(args);
  if (command == "burst")
    return burst(args);
  if (command == "fill")
    return fill(args);
  if (command == "idle")
    return idle(args);
  if (command == "startup")
    return startup(args);
  die("unknown command " + command);
}
