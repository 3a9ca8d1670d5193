// The firmware directory: saving the linker script, splitting the header bundle, checking the
// linker script.
#include "http_server/firmware_dir.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <unistd.h>

#include "platform/file_system.hpp"
#include "platform/unique_fd.hpp"

namespace http_server {
namespace {

constexpr mode_t dirMode = 0755;
constexpr mode_t savedFileMode = 0644;
constexpr mode_t headerFileMode = 0666;
constexpr std::string_view markerPrefix = "#file";
constexpr std::string_view deviceHName = "dev.h";

// A file written under a temporary name in the directory of its final name, so that readers
// of the directory (compile jobs, other submissions preparing the same firmware) never see it
// half written. Commit renames it over the final name; until then, it is removed when the
// object goes away. Errors name the final path.
class PendingFileType {
public:
  explicit PendingFileType(std::string path) : path(std::move(path)) {}
  ~PendingFileType() {
    fd.Reset();
    if (!tmpPath.empty())
      ::unlink(tmpPath.c_str());
  }
  PendingFileType(const PendingFileType&) = delete;
  PendingFileType& operator=(const PendingFileType&) = delete;

  platform::Status Open(mode_t mode) {
    static std::atomic<unsigned long> counter{0};
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    std::string name = platform::Sprintf(".tmp-%ld-%lu", static_cast<long>(::getpid()), ++counter);
    std::string tmp = dir.empty() ? name : (dir / name).string();
    int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0)
      return platform::Fail(platform::SysError("open", path, errno));
    fd.Reset(raw);
    tmpPath = std::move(tmp);
    return {};
  }

  // The file's own name, without its directory.
  std::string Name() const { return std::filesystem::path(path).filename().string(); }

  platform::Status Write(std::string_view bytes) {
    return platform::WriteAll(fd.Get(), bytes, path);
  }

  platform::Status Close() {
    if (::close(fd.Release()) != 0)
      return platform::Fail(platform::SysError("close", path, errno));
    return {};
  }

  // Closes the file if still open (a failure to close is not reported here) and puts it in
  // place of the final name.
  platform::Status Commit() {
    fd.Reset();
    if (::rename(tmpPath.c_str(), path.c_str()) != 0)
      return platform::Fail(platform::SysError("rename", path, errno));
    tmpPath.clear();
    return {};
  }

private:
  std::string path;
  std::string tmpPath;
  platform::UniqueFdType fd;
};

// The UTF-8 encodings of the characters that Unicode calls white space.
constexpr std::array<std::string_view, 25> whiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Every encoding above starts with a byte that begins a UTF-8 sequence, so a match at either end
// is a whole character there and never the tail or head of another one.
std::string_view trimWhiteSpace(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::string_view ws : whiteSpace)
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        trimmed = true;
        break;
      }
  }
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::string_view ws : whiteSpace)
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        trimmed = true;
        break;
      }
  }
  return s;
}

// The file name of a trimmed marker line: the rest after "#file", trimmed, with every "<" and
// ">" removed from both ends.
std::string_view markerName(std::string_view line) {
  std::string_view name = trimWhiteSpace(line.substr(markerPrefix.size()));
  size_t first = name.find_first_not_of("<>");
  if (first == std::string_view::npos)
    return {};
  size_t last = name.find_last_not_of("<>");
  return name.substr(first, last - first + 1);
}

// A name that stays directly inside the directory. A NUL byte would cut the name short at the
// system call and open another file than the one named.
bool plainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

} // namespace

platform::Status saveFile(std::string_view data, const std::string& fwDir,
                          const std::string& path) {
  if (auto made = platform::MakeDirAll(fwDir, dirMode); !made)
    return platform::Fail(platform::Errorf("failed to create directory %s: %s", fwDir.c_str(),
                                           made.error().Text.c_str()));
  auto saveError = [&](const platform::Error& cause) {
    return platform::Fail(
        platform::Errorf("failed to save %s: %s", path.c_str(), cause.Text.c_str()));
  };
  PendingFileType file(path);
  if (auto s = file.Open(savedFileMode); !s)
    return saveError(s.error());
  if (auto s = file.Write(data); !s)
    return saveError(s.error());
  if (auto s = file.Close(); !s)
    return saveError(s.error());
  if (auto s = file.Commit(); !s)
    return saveError(s.error());
  return {};
}

platform::Status splitHeaderToFiles(std::string_view data, const std::string& fwDir) {
  std::unique_ptr<PendingFileType> file;
  // dev.h tells every later submission that the bundle has been split, so it takes its name
  // only once the whole bundle is: a split that fails or is cut short by the end of the process
  // leaves no dev.h, and the bundle is fetched and split again.
  std::unique_ptr<PendingFileType> deviceFile;
  // Ends the open section: its file takes its name. A failure to close is of no consequence
  // here, since every line was written whole.
  auto finishSection = [&]() -> platform::Status {
    if (!file)
      return {};
    (void)file->Close();
    if (file->Name() == deviceHName) {
      deviceFile = std::move(file);
      return {};
    }
    platform::Status committed = file->Commit();
    file.reset();
    return committed;
  };

  constexpr std::string_view lineEnd = "\r\n";
  for (size_t start = 0;;) {
    size_t end = data.find(lineEnd, start);
    std::string_view line =
        trimWhiteSpace(data.substr(start, end == std::string_view::npos ? end : end - start));
    if (line.starts_with(markerPrefix)) {
      if (auto finished = finishSection(); !finished)
        return finished;
      std::string_view name = markerName(line);
      if (!plainFileName(name))
        return platform::Fail(platform::Errorf("invalid file name %s in header bundle",
                                               platform::Quote(name).c_str()));
      file = std::make_unique<PendingFileType>((std::filesystem::path(fwDir) / name).string());
      if (auto opened = file->Open(headerFileMode); !opened) {
        file.reset();
        return opened;
      }
    } else if (file && !line.empty()) {
      std::string text(line);
      text += '\n';
      if (auto written = file->Write(text); !written) {
        file.reset();
        return written;
      }
    }
    if (end == std::string_view::npos)
      break;
    start = end + lineEnd.size();
  }
  if (auto finished = finishSection(); !finished)
    return finished;
  if (deviceFile)
    return deviceFile->Commit();
  return {};
}

bool validateScriptLd(const std::string& path) {
  platform::UniqueFdType fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid())
    return false;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break;
    text.append(buf, static_cast<size_t>(n));
  }
  for (std::string_view word : {"MEMORY", "SECTIONS", "FLASH"})
    if (text.find(word) == std::string::npos)
      return false;
  return true;
}

} // namespace http_server
