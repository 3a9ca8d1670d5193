// How many files the process may hold open at once.
#pragma once

#include "platform/error.hpp"

namespace platform {

// Raises the process's limit of open files (sockets, pipes) to the most the system grants it.
// The usual default of 1024 runs out under a thousand idle client connections, and then neither
// new clients nor the toolchain's pipes can be had. Fails with the system's error.
Status RaiseOpenFileLimit();

} // namespace platform
