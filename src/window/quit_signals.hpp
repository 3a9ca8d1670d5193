// SIGINT and SIGTERM close the main window, as its close button does.
#pragma once

#include "platform/error.hpp"

class QWidget;

namespace window {

// From now on SIGINT and SIGTERM close window and end the GUI event loop, including modal loops
// inside it, once the loop runs. A signal handler only writes to a pipe that the loop watches.
// Installs the handlers once per process; fails when the pipe or a handler cannot be made.
platform::Status CloseOnSignals(QWidget* window);

} // namespace window
