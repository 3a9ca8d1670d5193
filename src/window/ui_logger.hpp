// UILogger: the process-wide logger's sink once the main window exists, the log view then the file.
#pragma once

#include <string_view>

#include "platform/logger.hpp"

class QPlainTextEdit;

namespace window {

// Sends each log line to the log view, then to the log file. The logger calls Write under its
// own lock, so Write takes none. Nothing here is owned: the view belongs to the window and the
// file to start-up.
class UILogger final : public platform::LogSinkType {
public:
  // logTextEdit: the log view, or null. logFileHandler: the open log file's descriptor, or -1.
  // viewStandIn: where the lines go in place of the view when the view cannot be seen (no
  // display), or -1.
  UILogger(QPlainTextEdit* logTextEdit, int logFileHandler, int viewStandIn = -1);

  // Appends p to the view (through the view's thread, waiting until the text is in; directly when
  // called on that thread), then writes p unchanged to the file. Returns the file's count or its
  // error; without a file, the length of p. A failed file write leaves the view and later lines
  // unaffected.
  platform::Result<size_t> Write(std::string_view p) override;

private:
  QPlainTextEdit* logTextEdit;
  int logFileHandler;
  int viewStandIn;
};

// Appends p, read as UTF-8, at the end of view as an edit that cannot be undone, keeping the
// user's selection; the view scrolls to the new end. NUL bytes and invalid UTF-8 show as U+FFFD.
// Runs on the view's thread only.
void AppendToLogView(QPlainTextEdit* view, std::string_view p);

} // namespace window
