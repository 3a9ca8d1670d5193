// The script image: a 32-byte header in front of the program sections of a linked ELF file.
#include "compiler/script_image.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <memory>
#include <sys/stat.h>

#include "compiler/toolchain.hpp"
#include "platform/crc32.hpp"
#include "platform/path.hpp"
#include "platform/unique_fd.hpp"

namespace compiler {

namespace {

struct ElfEndType {
  void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfPtrType = std::unique_ptr<Elf, ElfEndType>;

void appendLittleEndian(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void appendBinHeader(std::string& out, const binHeader& header) {
  appendLittleEndian(out, header.Signature, 2);
  appendLittleEndian(out, header.Version, 1);
  appendLittleEndian(out, header.DevType, 1);
  appendLittleEndian(out, header.ScriptCode, 2);
  appendLittleEndian(out, header.Reserve, 2);
  out.append(reinterpret_cast<const char*>(header.FwMD5.data()), header.FwMD5.size());
  appendLittleEndian(out, header.CRC32, 4);
  appendLittleEndian(out, header.DataLength, 4);
}

// libelf refuses to work until told which ELF version the caller speaks; once per process.
bool elfLibraryReady() {
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

// libelf's text for its last error in this thread.
std::string elfError() {
  const char* msg = elf_errmsg(-1);
  return msg != nullptr ? msg : "unknown libelf error";
}

// A section's name for error texts; "#" and its index where the name table cannot give one.
std::string sectionName(Elf* elf, bool haveNames, size_t nameTable, const GElf_Shdr& shdr,
                        size_t index) {
  if (haveNames) {
    if (const char* name = elf_strptr(elf, nameTable, shdr.sh_name))
      return name;
  }
  return "#" + std::to_string(index);
}

} // namespace

std::string BuildScriptImage(const PostCompileData& data, std::string_view programImage) {
  binHeader header;
  header.DevType = data.DevType;
  header.ScriptCode = data.ScriptCode;
  header.FwMD5 = data.FwMd5;
  header.CRC32 = platform::Crc32(programImage);
  header.DataLength = static_cast<uint32_t>(programImage.size());

  std::string image;
  image.reserve(binHeaderSize + programImage.size());
  appendBinHeader(image, header);
  image.append(programImage);
  return image;
}

platform::Result<std::string> extractBinaryFromELF(const std::string& elfPath) {
  if (!elfLibraryReady())
    return platform::Fail(platform::Error{"failed to open ELF file: " + elfError()});

  platform::UniqueFdType fd(open(elfPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid())
    return platform::Fail(platform::Error{"failed to open ELF file: " +
                                          platform::SysError("open", elfPath, errno).Text});
  // ELF_C_READ reads section contents with pread and checks them against the file's size, so a
  // section that claims to reach past the end is an error; a mapping could fault instead if the
  // file shrank while it is read.
  ElfPtrType elf(elf_begin(fd.Get(), ELF_C_READ, nullptr));
  if (elf == nullptr)
    return platform::Fail(platform::Error{"failed to open ELF file: " + elfError()});
  if (elf_kind(elf.get()) != ELF_K_ELF)
    return platform::Fail(
        platform::Error{"failed to open ELF file: " + elfPath + " is not an ELF file"});
  size_t sectionCount = 0;
  GElf_Ehdr ehdr;
  if (elf_getshdrnum(elf.get(), &sectionCount) != 0 || gelf_getehdr(elf.get(), &ehdr) == nullptr)
    return platform::Fail(platform::Error{"failed to open ELF file: " + elfError()});
  // libelf shows a section header table that does not fit in the file as no sections at all;
  // that is a damaged file, not one without program sections.
  if (sectionCount == 0 && ehdr.e_shoff != 0)
    return platform::Fail(
        platform::Error{"failed to open ELF file: section header table lies outside the file"});

  // Names only label errors, so a file without a usable name table is still read.
  size_t nameTable = 0;
  const bool haveNames = elf_getshdrstrndx(elf.get(), &nameTable) == 0;

  std::string image;
  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr;
       scn = elf_nextscn(elf.get(), scn)) {
    const size_t index = elf_ndxscn(scn);
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr)
      return platform::Fail(
          platform::Error{"failed to read section #" + std::to_string(index) + ": " + elfError()});
    if (shdr.sh_type != SHT_PROGBITS || (shdr.sh_flags & SHF_ALLOC) == 0 || shdr.sh_size == 0)
      continue;
    // A section read from a file comes as one piece; the loop takes any further pieces too.
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr)
      return platform::Fail(platform::Error{
          "failed to read section " + sectionName(elf.get(), haveNames, nameTable, shdr, index) +
          ": " + elfError()});
    for (; data != nullptr; data = elf_getdata(scn, data)) {
      if (data->d_buf != nullptr && data->d_size > 0)
        image.append(static_cast<const char*>(data->d_buf), data->d_size);
    }
  }
  if (image.empty())
    return platform::Fail(platform::Error{"no allocatable sections found in ELF"});
  return image;
}

CompileOutcomeType CompileScript(const std::string& fwDir, const std::string& scriptDir,
                                 const PostCompileData& data) {
  CompileOutcomeType outcome;
  const auto start = std::chrono::steady_clock::now();
  platform::Status compiled = compile(fwDir, scriptDir, data.ScriptName);
  outcome.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  if (!compiled) {
    outcome.Err = compiled.error();
    return outcome;
  }

  const std::string scriptElfPath = platform::JoinPath(scriptDir, data.ScriptName + ".elf");
  struct stat st;
  if (stat(scriptElfPath.c_str(), &st) != 0) {
    outcome.Err = platform::Error{
        "Failed to stat ELF file: " + platform::SysError("stat", scriptElfPath, errno).Text + "\n"};
    return outcome;
  }
  if (st.st_size == 0) {
    outcome.Err = platform::Error{"ELF file is empty\n"};
    return outcome;
  }
  platform::Result<std::string> programImage = extractBinaryFromELF(scriptElfPath);
  if (!programImage) {
    outcome.Err =
        platform::Error{"Failed to extract binary from ELF: " + programImage.error().Text + "\n"};
    return outcome;
  }
  outcome.Image = BuildScriptImage(data, *programImage);
  return outcome;
}

} // namespace compiler
