// The toolchain driver: cc1, as and ld over one script source, and their cleaned diagnostics.
#include "compiler/toolchain.hpp"

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/logger.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"

namespace compiler {

namespace {

const std::string cc1Path = "bin/cc1.exe";
const std::string asPath = "bin/as.exe";
const std::string ldPath = "bin/ld.exe";
const std::string toolDir = "bin";
const std::string includeDir = "include";

std::mutex jailSettingsMutex;
ToolJailSettingsType jailSettings;

ToolJailSettingsType currentJailSettings() {
  std::lock_guard lock(jailSettingsMutex);
  return jailSettings;
}

// Whether a jail can be made, probed and logged by the first caller only.
bool toolchainJailReady() {
  static const bool ready = [] {
    const platform::Status& ready = platform::JailReady();
    if (!ready)
      platform::Logf("toolchain jail unavailable: %s; tools run without it",
                     ready.error().Text.c_str());
    return ready.has_value();
  }();
  return ready;
}

// One tool run: its argument vector (the tool's path first) and where its output goes.
struct StepType {
  std::vector<std::string> argv;
  platform::ProcessStdoutType stdoutTo;
};

// Replaces every occurrence of from, left to right without overlaps.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos)
      break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// The debug line before each step, on this process's own standard error (not the log).
void printCommand(const std::vector<std::string>& argv) {
  std::string line = "\ngccCmd\n ";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0)
      line += ' ';
    line += argv[i];
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

} // namespace

void SetToolJailSettings(const ToolJailSettingsType& settings) {
  std::lock_guard lock(jailSettingsMutex);
  jailSettings = settings;
}

void PrepareToolchainJail() {
  toolchainJailReady();
}

std::string gccErrProcess(std::string_view stderrText, std::string_view scriptDir,
                          std::string_view scriptName, std::string_view app) {
  if (stderrText.empty())
    return "process " + std::string(app) + " error";
  std::string text = replaceAll(stderrText, "\n", "\r\n");
  text = replaceAll(text, std::string(scriptDir) + "/", "");
  text = replaceAll(text, std::string(scriptName) + ".c:", "");
  text = replaceAll(text, "include\\", "");
  text = replaceAll(text, "include/", "");
  return text;
}

platform::Status compile(const std::string& fwDir, const std::string& scriptDir,
                         const std::string& scriptName) {
  const std::string scriptCPath = platform::JoinPath(scriptDir, scriptName + ".c");
  const std::string scriptSPath = platform::JoinPath(scriptDir, scriptName + ".s");
  const std::string scriptOPath = platform::JoinPath(scriptDir, scriptName + ".o");
  const std::string scriptElfPath = platform::JoinPath(scriptDir, scriptName + ".elf");
  const std::string scriptLdPath = platform::JoinPath(fwDir, "script.ld");

  const StepType steps[] = {
      {{cc1Path, "-std=c99", "-mcpu=cortex-m4", "-mfpu=fpv4-sp-d16", "-mfloat-abi=hard", "-mthumb",
        "-funsigned-char", "-fshort-enums", "-fshort-wchar", "-Os", "-quiet",
        "-fno-optimize-sibling-calls", "-I", "include", "-I", fwDir, "-o", scriptSPath,
        scriptCPath},
       platform::PROCESS_STDOUT_INHERIT},
      {{asPath, "-mcpu=cortex-m4", "-mfpu=fpv4-sp-d16", "-mfloat-abi=hard", "-mthumb", "-o",
        scriptOPath, scriptSPath},
       platform::PROCESS_STDOUT_NULL},
      {{ldPath, "-T", scriptLdPath, "-o", scriptElfPath, scriptOPath},
       platform::PROCESS_STDOUT_NULL},
  };

  // The tools see the bundle (its links lead into /usr, which every jail holds) and the run's
  // two directories at the paths they have here, so their command lines and diagnostics are
  // the same in the jail and out of it.
  const ToolJailSettingsType settings = currentJailSettings();
  const bool jailed = settings.Enabled && toolchainJailReady();
  const platform::JailType jail{{toolDir, includeDir, fwDir}, {scriptDir}, settings.Limits};

  // The standard error of every step, in order; read only when a step fails. Why a step failed
  // (its exit status, or why it could not start) is not reported: the diagnostics, or the
  // step's fallback text, are the whole answer.
  std::string gccStderr;
  for (const StepType& step : steps) {
    printCommand(step.argv);
    platform::ProcessResultType run =
        jailed ? platform::RunJailedProcess(step.argv, step.stdoutTo, jail)
               : platform::RunProcess(step.argv, step.stdoutTo);
    gccStderr += run.Stderr;
    if (!run.ExitStatus || *run.ExitStatus != 0)
      return platform::Fail(
          platform::Error{gccErrProcess(gccStderr, scriptDir, scriptName, step.argv.front())});
  }
  return {};
}

} // namespace compiler
