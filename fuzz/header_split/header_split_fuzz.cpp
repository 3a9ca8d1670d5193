// The header bundle split into a firmware directory: whatever the bundle holds, its files land
// directly inside that directory as plain, finished files with trimmed, non-empty lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>

#include "fuzz_check.hpp"
#include "http_server/firmware_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fuzz::Check;

// root/outer/fw: the split writes into fw; nothing may appear in root or outer besides.
struct dirsType {
  fs::path Root, Outer, Fw;
};

// Made once and kept until the process ends, since the exit handler that removes it runs after
// static destructors.
const dirsType& dirs() {
  static const dirsType* made = [] {
    std::string pattern = (fs::temp_directory_path() / "zelvarion-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      fuzz::Fail("cannot make a temporary directory");
    auto* d =
        new dirsType{pattern, fs::path(pattern) / "outer", fs::path(pattern) / "outer" / "fw"};
    fs::create_directories(d->Fw);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dirs().Root, ec);
    });
    return d;
  }();
  return *made;
}

// The split's own unfinished files are named ".tmp-<pid>-<number>"; a bundle may name its own
// files anything, such names included.
bool isPendingName(std::string_view name) {
  const std::string prefix = ".tmp-" + std::to_string(::getpid()) + "-";
  if (!name.starts_with(prefix) || name.size() == prefix.size())
    return false;
  name.remove_prefix(prefix.size());
  return name.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t countEntries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const dirsType& d = dirs();
  std::string_view bundle(reinterpret_cast<const char*>(data), size);
  (void)http_server::splitHeaderToFiles(bundle, d.Fw.string());

  Check(countEntries(d.Root) == 1 && countEntries(d.Outer) == 1,
        "nothing lands beside the firmware directory");
  for (const fs::directory_entry& entry : fs::directory_iterator(d.Fw)) {
    const std::string name = entry.path().filename().string();
    Check(entry.is_regular_file() && !entry.is_symlink(), "only plain files", name);
    // A file that the bundle names itself has its name in the bundle's text.
    Check(!isPendingName(name) || bundle.find(name) != std::string_view::npos,
          "no unfinished file is left behind", name);
    const std::string text = readAll(entry.path());
    // Lines are trimmed and end with one line feed, so CR LF never survives (a lone LF stays
    // inside its line, so empty lines can still show).
    Check(text.empty() || text.back() == '\n', "a file ends with a line feed", name);
    Check(text.empty() || std::string_view(" \t\r\n\v\f").find(text.front()) == std::string::npos,
          "the first line is trimmed", name);
    Check(text.find("\r\n") == std::string::npos, "no CR LF", name);
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(d.Fw))
    fs::remove_all(entry.path());
  return 0;
}
