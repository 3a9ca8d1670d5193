// UILogger: the fan-out of log lines to the log view and the log file.
#include "window/ui_logger.hpp"

#include <QMetaObject>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>
#include <cerrno>
#include <unistd.h>

namespace window {
namespace {

platform::Result<size_t> writeAll(int fd, std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return platform::Fail(platform::SysError("write", "log file", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

} // namespace

UILogger::UILogger(QPlainTextEdit* logTextEdit, int logFileHandler, int viewStandIn)
    : logTextEdit(logTextEdit), logFileHandler(logFileHandler), viewStandIn(viewStandIn) {}

platform::Result<size_t> UILogger::Write(std::string_view p) {
  if (logTextEdit != nullptr) {
    if (QThread::currentThread() == logTextEdit->thread())
      AppendToLogView(logTextEdit, p);
    else
      // Waits until the view's thread has run it; until that thread runs its event loop, this
      // task (and every other one that logs, behind the logger's lock) waits here.
      QMetaObject::invokeMethod(
          logTextEdit, [this, p] { AppendToLogView(logTextEdit, p); },
          Qt::BlockingQueuedConnection);
  } else if (viewStandIn >= 0) {
    (void)writeAll(viewStandIn, p);
  }
  if (logFileHandler >= 0)
    return writeAll(logFileHandler, p);
  return p.size();
}

void AppendToLogView(QPlainTextEdit* view, std::string_view p) {
  QString text = QString::fromUtf8(p.data(), static_cast<qsizetype>(p.size()));
  text.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));

  const QTextCursor userCursor = view->textCursor();
  const int anchor = userCursor.anchor();
  const int position = userCursor.position();

  QTextCursor end = userCursor;
  end.movePosition(QTextCursor::End);
  view->setTextCursor(end);
  view->insertPlainText(text);

  QTextCursor restored(view->document());
  restored.setPosition(anchor);
  restored.setPosition(position, QTextCursor::KeepAnchor);
  view->setTextCursor(restored);
  // The view follows the log's end, where the caret was put for the insert; putting the
  // selection back must not scroll it away again.
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->minimum());
}

} // namespace window
