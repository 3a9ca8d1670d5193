// Child processes started from an argument vector, with their standard error collected.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace platform {

// Where a child's standard output goes.
enum ProcessStdoutType {
  PROCESS_STDOUT_INHERIT, // this process's own standard output
  PROCESS_STDOUT_NULL,    // the null device
};

// How a child process ended.
struct ProcessResultType {
  // The exit status of a child that ran (128 + the signal number when a signal ended it), or the
  // error when it could not be started, waited for or its standard error could not be read.
  Result<int> ExitStatus;
  // Everything the child wrote to its standard error, in order.
  std::string Stderr;
};

// Runs argv[0] (a path, relative to the working directory unless absolute; no search and no
// shell) with argv as its arguments, in this process's working directory and environment.
// Standard input is the null device, standard output as stdoutTo says, and standard error is
// read to its end while the child runs. Returns after the child has exited and been reaped.
ProcessResultType RunProcess(const std::vector<std::string>& argv, ProcessStdoutType stdoutTo);

} // namespace platform
