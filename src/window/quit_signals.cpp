// SIGINT and SIGTERM through a self-pipe into the GUI event loop.
#include "window/quit_signals.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace window {
namespace {

// Held for the process's life; the handler may run on any thread at any time.
platform::UniqueFdType signalPipeRead;
platform::UniqueFdType signalPipeWrite;
volatile sig_atomic_t signalPipeWriteFd = -1;

void onSignal(int) {
  int saved = errno;
  char byte = 1;
  // A full pipe already holds a wake-up; nothing is lost by dropping this one.
  (void)!::write(signalPipeWriteFd, &byte, 1);
  errno = saved;
}

} // namespace

platform::Status CloseOnSignals(QWidget* window) {
  if (signalPipeRead.Valid())
    return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return platform::Fail(platform::SysError("pipe2", "", errno));
  signalPipeRead.Reset(fds[0]);
  signalPipeWrite.Reset(fds[1]);
  signalPipeWriteFd = fds[1];

  auto* notifier = new QSocketNotifier(signalPipeRead.Get(), QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
    char drain[64];
    while (::read(signalPipeRead.Get(), drain, sizeof drain) > 0) {
    }
    window->close();
    QCoreApplication::exit(0);
  });

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM})
    if (::sigaction(sig, &action, nullptr) != 0)
      return platform::Fail(platform::SysError("sigaction", "", errno));
  return {};
}

} // namespace window
