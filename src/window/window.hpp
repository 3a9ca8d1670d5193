// The main window: the address label, the About button and the live log view.
#pragma once

#include <memory>
#include <string>

#include "window/ui_logger.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace window {

// The main window's minimum size in pixels at 96 DPI; Qt scales it with the monitor's DPI.
inline constexpr int dialogWidth = 500;
inline constexpr int dialogHeight = 300;

// The program's one main window. The controls belong to dlg and live for the whole process.
class WindowType {
public:
  // Builds the window hidden, with listen as the label's text, sets its icon, creates the
  // UILogger over the log view and logFileHandler (the open log file's descriptor, or -1, still
  // owned by the caller) and makes it the process-wide logger's sink. Headless, the view's lines
  // go to standard error. Call once, on the main thread, before any other thread starts. Ends the
  // process with status 1 when the window cannot be made and 2 when its icon cannot be set.
  void Init(const std::string& listen, int logFileHandler);

  // Shows the window (headless: leaves it hidden) and runs the event loop on the calling thread
  // until the user closes the window or SIGINT or SIGTERM arrives.
  void Show();

  // The controls, for tests.
  QWidget* Dialog() const { return dlg; }
  QPlainTextEdit* LogView() const { return log; }
  QPushButton* AboutButton() const { return btnAbout; }
  QLabel* ListenLabel() const { return lblListen; }

private:
  QWidget* dlg = nullptr;
  QPlainTextEdit* log = nullptr;
  QPushButton* btnAbout = nullptr;
  QLabel* lblListen = nullptr;
  std::unique_ptr<UILogger> logger;
};

} // namespace window
