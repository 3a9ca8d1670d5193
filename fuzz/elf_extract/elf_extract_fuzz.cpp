// The program image taken from a linked ELF file: any file, damaged or not, gives either the
// bytes of its program sections or an error, and the script image built from them is whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "compiler/script_image.hpp"
#include "fuzz_check.hpp"

namespace {

using fuzz::Check;

// One file in a directory of its own, rewritten for every input. Both names live until the
// process ends, since the exit handler that removes them runs after static destructors.
char dirName[] = "/tmp/zelvarion-fuzz-XXXXXX";
const std::string& elfPath() {
  static const std::string* path = [] {
    if (::mkdtemp(dirName) == nullptr)
      fuzz::Fail("cannot make a temporary directory");
    auto* made = new std::string(std::string(dirName) + "/script.elf");
    std::atexit([] {
      ::unlink(elfPath().c_str());
      ::rmdir(dirName);
    });
    return made;
  }();
  return *path;
}

uint32_t le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = elfPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(fd >= 0, "cannot write the input file");
  Check(::write(fd, data, size) == static_cast<ssize_t>(size), "cannot write the input file");
  ::close(fd);

  platform::Result<std::string> program = compiler::extractBinaryFromELF(path);
  if (!program) {
    Check(!program.error().Text.empty(), "an error has a text");
    return 0;
  }
  Check(!program->empty(), "an extracted image is never empty");
  compiler::PostCompileData record;
  record.DevType = 2;
  record.ScriptCode = 17;
  std::string image = compiler::BuildScriptImage(record, *program);
  Check(image.size() == compiler::binHeaderSize + program->size(), "header and program");
  Check(le32(image, 28) == program->size(), "the header holds the program's length");
  Check(image.compare(compiler::binHeaderSize, std::string::npos, *program) == 0,
        "the program follows the header unchanged");
  return 0;
}
