// The toolchain driver: cc1, as and ld over one script source, and their cleaned diagnostics.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace compiler {

// Compiles scriptDir/scriptName.c into scriptDir/scriptName.elf with bin/cc1.exe, bin/as.exe and
// bin/ld.exe (relative to the working directory), linked by fwDir/script.ld. Returns after the
// last tool started has exited; the error text is gccErrProcess of the failing step. Two runs
// for the same scriptDir and scriptName share their files, so callers must not overlap them.
platform::Status compile(const std::string& fwDir, const std::string& scriptDir,
                         const std::string& scriptName);

// The error text for the diagnostics a failed run collected: "process <app> error" when there
// are none, otherwise the text with CR LF line ends and scriptDir + "/", scriptName + ".c:",
// "include\" and "include/" removed wherever they stand.
std::string gccErrProcess(std::string_view stderrText, std::string_view scriptDir,
                          std::string_view scriptName, std::string_view app);

} // namespace compiler
