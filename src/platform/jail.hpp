// Jails for child processes: a private view of the file system, no network, resource limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace platform {

// Limits on each process inside a jail; the processes it starts get the same. A process past
// its CPU time or writing past the file size is killed by a signal, and leaves no core dump.
// The defaults are far above what a compiler, assembler or linker needs for one script (well
// under a second, some tens of MiB, files of kilobytes, one process) and stop one that spins
// or grows without end.
struct JailLimitsType {
  uint64_t CpuSeconds = 60;
  uint64_t AddressSpaceBytes = uint64_t{2} << 30;
  uint64_t FileSizeBytes = uint64_t{256} << 20;
  uint64_t Processes = 64; // of the jail's user, counted inside the jail
};

// What a jailed child sees of the host: the system's programs and libraries read-only, and
// these paths, each bound at its own absolute place (a relative path is taken against the
// working directory, which stays the child's working directory). A path that does not exist is
// left out. Everything else is fresh and empty: a private /tmp, a minimal /dev, no /proc.
struct JailType {
  std::vector<std::string> ReadOnly;
  std::vector<std::string> Writable;
  JailLimitsType Limits;
};

// Whether jails can be made with the jailer at bwrapPath: it must be there, and a probe run of a
// trivial program in an empty jail must succeed. The error says why not.
Status ProbeJail(const std::string& bwrapPath);

// ProbeJail of the system's jailer, run by the first call only; later calls give its outcome.
const Status& JailReady();

// Runs argv as RunProcess does, but inside jail, in its own namespaces (no network, its own
// processes and session) and under its limits; the child dies with this process. argv[0] must
// name an executable file, or the run fails to start as with RunProcess. For use once JailReady
// has said yes.
ProcessResultType RunJailedProcess(const std::vector<std::string>& argv, ProcessStdoutType stdoutTo,
                                   const JailType& jail);

} // namespace platform
