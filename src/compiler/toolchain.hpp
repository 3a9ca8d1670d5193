// The toolchain driver: cc1, as and ld over one script source, and their cleaned diagnostics.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/jail.hpp"

namespace compiler {

// How the tools run. Sources come from anyone on the network, so each tool runs in a jail that
// holds only the system's programs, the toolchain bundle, the firmware directory (read-only)
// and the script directory, with no network and under limits; where no jail can be made they
// run as plain child processes.
struct ToolJailSettingsType {
  bool Enabled = true; // false: no jail even where one can be made
  platform::JailLimitsType Limits;
};

// Replaces the settings for the runs that start from now on. Tests lower the limits, or compare
// with a run outside the jail; the service keeps the defaults.
void SetToolJailSettings(const ToolJailSettingsType& settings);

// Decides, once per process, whether the tools can run jailed, and logs "toolchain jail
// unavailable: <reason>; tools run without it" when they cannot. The first compile decides if
// nothing called this before.
void PrepareToolchainJail();

// Compiles scriptDir/scriptName.c into scriptDir/scriptName.elf with bin/cc1.exe, bin/as.exe and
// bin/ld.exe (relative to the working directory), linked by fwDir/script.ld. Returns after the
// last tool started has exited; the error text is gccErrProcess of the failing step (a tool
// killed by one of its limits is a failing step like any other). Two runs for the same
// scriptDir and scriptName share their files, so callers must not overlap them.
platform::Status compile(const std::string& fwDir, const std::string& scriptDir,
                         const std::string& scriptName);

// The error text for the diagnostics a failed run collected: "process <app> error" when there
// are none, otherwise the text with CR LF line ends and scriptDir + "/", scriptName + ".c:",
// "include\" and "include/" removed wherever they stand.
std::string gccErrProcess(std::string_view stderrText, std::string_view scriptDir,
                          std::string_view scriptName, std::string_view app);

} // namespace compiler
