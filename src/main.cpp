// Start-up: the single-instance lock, the toolchain check, the command line, the log file and the
// address list, then the main window on this thread and the HTTP compile service beside it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http_server/http_server.hpp"
#include "platform/command_line.hpp"
#include "platform/error.hpp"
#include "platform/file_system.hpp"
#include "platform/ip_list.hpp"
#include "platform/open_files.hpp"
#include "platform/single_instance.hpp"
#include "platform/unique_fd.hpp"
#include "window/error_box.hpp"
#include "window/listen_text.hpp"
#include "window/window.hpp"

namespace {

const char* const instanceName = "ZelvarionCCompiler";

window::WindowType win;
http_server::HttpServerType httpServer;

// Start-up messages go straight to the stream; a failed write has nowhere to be reported.
void writeStream(int fd, std::string_view text) {
  (void)platform::WriteAll(fd, text, fd == STDERR_FILENO ? "stderr" : "stdout");
}

// Reports a start-up failure the user must see: standard error, then the error box; the process
// ends with status 1 once the box is dismissed.
[[noreturn]] void errorWithExit(const std::string& msg) {
  writeStream(STDERR_FILENO, msg + "\n");
  window::DlgError("error", msg);
  std::_Exit(1);
}

// Only a path that certainly does not exist stops start-up; any other answer lets it go on.
void checkingFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    errorWithExit(path + " does not exist");
}

} // namespace

int main(int argc, char** argv) {
  auto mutex = platform::InstanceMutexType::Create(instanceName);
  if (!mutex)
    errorWithExit(platform::Sprintf("Failed to create mutex: %s\n", mutex.error().Text.c_str()));
  if (!mutex->has_value())
    errorWithExit("Application is already running");

  checkingFile("bin/ld.exe");
  checkingFile("bin/as.exe");

  // main never returns (the service's threads never stop), so these outlive every user.
  std::string port, cacheDir, logFile;
  platform::CommandLineType commandLine(argc > 0 ? argv[0] : "");
  commandLine.AddTextOption(&port, "port", "8089", "HTTP server port");
  commandLine.AddTextOption(&cacheDir, "cache-dir", "cache", "Cache directory");
  commandLine.AddTextOption(&logFile, "log", "log.txt", "Log file for HTTP requests and errors");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = commandLine.Parse(args);
  if (!parsed) {
    writeStream(STDERR_FILENO, parsed.error().Text + "\n" + commandLine.Usage());
    std::_Exit(2);
  }
  if (*parsed == platform::COMMAND_LINE_HELP) {
    writeStream(STDERR_FILENO, commandLine.Usage());
    std::_Exit(0);
  }

  platform::UniqueFdType logFileHandler;
  if (!logFile.empty()) {
    logFileHandler.Reset(::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!logFileHandler.Valid())
      errorWithExit(platform::Sprintf("Error opening log file: %s\n",
                                      platform::SysError("open", logFile, errno).Text.c_str()));
  }

  auto ipList = platform::getIpList();
  if (!ipList) {
    writeStream(STDOUT_FILENO,
                platform::Sprintf("Failed to get ip list: %s\n", ipList.error().Text.c_str()));
    std::_Exit(1);
  }
  if (ipList->empty()) {
    writeStream(STDOUT_FILENO, "No ip list\n");
    std::_Exit(1);
  }
  const std::string listen = window::ListenText(port, *ipList);

  // Without it a thousand idle clients would leave no descriptors for new ones or for the
  // toolchain's pipes. Where the system refuses, the service runs with what it has.
  (void)platform::RaiseOpenFileLimit();

  win.Init(listen, logFileHandler.Get());
  std::thread([&port, &cacheDir] { httpServer.Init(port, cacheDir); }).detach();
  win.Show();

  // The window is closed. The service, its compile jobs and the sweep are never stopped or
  // awaited, so the process ends here at once rather than through static destruction.
  logFileHandler.Reset();
  (*mutex)->Close();
  std::_Exit(0);
}
