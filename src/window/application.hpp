// The GUI toolkit's one application object, on the offscreen platform where no display opens.
#pragma once

class QApplication;

namespace window {

// The process's QApplication, created on first use on the calling thread (the main thread). Where
// the environment names no display, or the display cannot be opened, it runs on Qt's offscreen
// platform. A platform chosen in QT_QPA_PLATFORM is respected. Qt never sees the process's own
// arguments, so it cannot take any of them for itself.
QApplication& Application();

// True when nothing can be shown: the window stays hidden, error boxes are not shown, and the log
// view's lines go to standard error. It does not start the toolkit when no display is named.
bool Headless();

} // namespace window
