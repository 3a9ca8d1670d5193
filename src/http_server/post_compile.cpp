// The POST branch of "/compile": a compile submission and its background compile job.
#include <thread>

#include "compiler/script_image.hpp"
#include "http_server/compile_handler.hpp"
#include "http_server/controller_fetch.hpp"
#include "http_server/firmware_dir.hpp"
#include "http_server/http_error.hpp"
#include "http_server/keyed_lock.hpp"
#include "http_server/request_params.hpp"
#include "http_server/result_delivery.hpp"
#include "platform/crc32.hpp"
#include "platform/duration.hpp"
#include "platform/file_system.hpp"
#include "platform/hex.hpp"
#include "platform/logger.hpp"
#include "platform/path.hpp"

namespace http_server {
namespace {

// Sources are a few kilobytes; anything past this is refused before it is read.
constexpr size_t maxSourceSize = 8 << 20;
const std::string controllerPort = "80";

// Submissions and jobs share the cache directory on disk. A firmware directory is prepared
// under its exclusive lock and read by compile jobs under its shared lock, so no job sees its
// linker script and headers half made. A source file is written and compiled under the lock of
// its path, which the submission hands to its job, so two jobs for the same script never
// overlap their writes or toolchain runs. Never destroyed, since detached compile jobs may still
// let go of their locks while the process ends.
KeyedLockType& directoryLocks() {
  static KeyedLockType& locks = *new KeyedLockType;
  return locks;
}

bool validateScriptC(std::string_view script) {
  return script.find(" main(") != std::string_view::npos;
}

// Fetches the support files that fwDir lacks and checks its linker script. Only a file found
// missing is fetched; the firmware's lock keeps two submissions from preparing it at once.
platform::Status prepareFirmwareDir(const std::string& fwDir, const std::string& clientIP) {
  const std::string scriptLdPath = platform::JoinPath(fwDir, "script.ld");
  const std::string deviceHPath = platform::JoinPath(fwDir, "dev.h");
  if (platform::IsMissing(scriptLdPath) || platform::IsMissing(deviceHPath)) {
    KeyedLockType::GuardType guard = directoryLocks().Exclusive(fwDir);
    if (platform::IsMissing(scriptLdPath)) {
      auto scriptLd = getFileFromController("script.ld", clientIP, controllerPort);
      if (!scriptLd)
        return platform::Fail(scriptLd.error());
      if (auto saved = saveFile(*scriptLd, fwDir, scriptLdPath); !saved)
        return saved;
    }
    if (platform::IsMissing(deviceHPath)) {
      auto bundle = getFileFromController("script.h", clientIP, controllerPort);
      if (!bundle)
        return platform::Fail(bundle.error());
      if (auto split = splitHeaderToFiles(*bundle, fwDir); !split)
        return split;
    }
  }
  if (!validateScriptLd(scriptLdPath))
    return platform::Fail(platform::Error{"invalid " + scriptLdPath});
  return {};
}

struct compileJobType {
  std::string FwDir;
  std::string ScriptDir;
  compiler::PostCompileData Data;
  std::string ErrPrefix;
  std::string Key;
  uint32_t SourceCrc = 0;
  KeyedLockType::GuardType ScriptGuard;
};

void runCompileJob(compileJobType job) {
  compiler::CompileOutcomeType outcome;
  {
    KeyedLockType::GuardType firmwareGuard = directoryLocks().Shared(job.FwDir);
    outcome = compiler::CompileScript(job.FwDir, job.ScriptDir, job.Data);
  }
  // The result is stored before the script's lock is let go, so that a newer submission for the
  // same script, waiting for the lock, stores its pending entry after this one.
  if (outcome.Err) {
    platform::Log(job.ErrPrefix + " Compilation failed \r\n" + outcome.Err->Text);
    Cache().Store(job.Key, compiled_cache::COMPILE_STATUS_ERR, nullptr,
                  compiled_cache::MakeBytes(std::move(outcome.Err->Text)), job.SourceCrc);
  } else {
    platform::Log(job.ErrPrefix + " Compiled OK | " + platform::FormatDuration(outcome.Elapsed));
    Cache().Store(job.Key, compiled_cache::COMPILE_STATUS_OK,
                  compiled_cache::MakeBytes(std::move(outcome.Image)), nullptr, job.SourceCrc);
  }
  job.ScriptGuard.Release();
}

void handlePostCompile(ResponseWriterType& w, RequestType& r, const std::string& cacheDir,
                       const compiler::PostCompileData& data, const std::string& clientIP) {
  const uint32_t idUsr = platform::Crc32(
      std::string_view(reinterpret_cast<const char*>(data.IdCpu.data()), data.IdCpu.size()));
  const std::string errPrefix = platform::Sprintf("%x>", idUsr) + data.ScriptName;

  bool tooLarge = false;
  auto body = r.ReadBody(maxSourceSize, tooLarge);
  if (tooLarge) {
    HttpError(w, clientIP,
              platform::Sprintf("source too large: more than %zu bytes", maxSourceSize), 413);
    return;
  }
  if (!body) {
    HttpError(w, clientIP, "failed read body: " + body.error().Text, 500);
    return;
  }
  if (!validateScriptC(*body)) {
    HttpError(w, errPrefix, "invalid C code", 400);
    return;
  }
  const uint32_t sourceCrc = platform::Crc32(*body);
  const std::string key = cacheKey(data.IdCpu, data.ScriptCode);

  compiled_cache::LoadResult cached = Cache().Load(key);
  if (cached.Found && cached.SourceCrc == sourceCrc) {
    sendDataFromCache(w, cached.Status, cached.Data, cached.Err);
    return;
  }

  const std::string scriptDir = platform::JoinPath(cacheDir, platform::HexEncode(data.IdCpu));
  const std::string fwDir = platform::JoinPath(cacheDir, platform::HexEncode(data.FwMd5));
  if (auto prepared = prepareFirmwareDir(fwDir, clientIP); !prepared) {
    HttpError(w, errPrefix, prepared.error().Text, 500);
    return;
  }

  if (auto made = platform::MakeDirAll(scriptDir, 0755); !made) {
    HttpError(w, errPrefix, "failed to create " + scriptDir + " | " + made.error().Text, 500);
    return;
  }
  const std::string scriptCPath = platform::JoinPath(scriptDir, data.ScriptName + ".c");
  KeyedLockType::GuardType scriptGuard = directoryLocks().Exclusive(scriptCPath);
  if (auto written = platform::WriteWholeFile(scriptCPath, *body, 0644); !written) {
    HttpError(w, errPrefix, "failed to write " + scriptCPath + " | " + written.error().Text, 500);
    return;
  }

  Cache().Store(key, compiled_cache::COMPILE_STATUS_PROCESS, nullptr, nullptr, sourceCrc);
  std::thread(runCompileJob, compileJobType{fwDir, scriptDir, data, errPrefix, key, sourceCrc,
                                            std::move(scriptGuard)})
      .detach();
  w.WriteHeader(202);
}

} // namespace

void HandlePostCompile(ResponseWriterType& w, RequestType& r, const std::string& cacheDir,
                       const std::string& clientIP) {
  auto data = parsePostCompile(r);
  if (!data) {
    HttpError(w, clientIP, data.error().Text, 400);
    return;
  }
  handlePostCompile(w, r, cacheDir, *data, clientIP);
}

} // namespace http_server
