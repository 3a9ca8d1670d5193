// Tests of the script image: header format, program sections from real ELF files, ELF errors.
#include "compiler/script_image.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/linker_script.hpp"
#include "support/temp_dir.hpp"
#include "support/work_dir.hpp"

namespace {

using test_support::ReadFile;
using test_support::WriteFakeTool;
using test_support::WriteFile;

const std::string scriptDir = "cache/0102030405060708090a0b0c";
const std::string fwDir = "cache/000102030405060708090a0b0c0d0e0f";
// The ELF file the linker leaves in the script directory, read by readelf, objcopy and
// ElfBytesType.
const std::string elfPath = scriptDir + "/blink.elf";

// Flash for code and constants, RAM for variables whose initial values are kept in flash.
using test_support::testLinkerScript;

// Code, a constant, an initialised variable, zeroed variables and a constructor: .text,
// .rodata, .data, .bss and .init_array.
const char richSource[] = R"(#include <stdint.h>
const char banner[] = "hello from rodata";
volatile uint32_t counter = 0x12345678u;
uint32_t zeros[8];
static void init(void) __attribute__((constructor));
static void init(void) { zeros[1] = 1; }
int main(void) {
  zeros[0] = counter + (uint32_t)banner[3];
  return (int)zeros[0];
}
)";

// Fixed submission: FwMd5 holds bytes 0 to 15 and IdCpu counts up from 1, so every header field
// has a known value to check.
compiler::PostCompileData submission() {
  compiler::PostCompileData data;
  data.ScriptCode = 300;
  data.DevType = 2;
  data.ScriptName = "blink";
  for (size_t i = 0; i < data.FwMd5.size(); ++i)
    data.FwMd5[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < data.IdCpu.size(); ++i)
    data.IdCpu[i] = static_cast<uint8_t>(i + 1);
  return data;
}

// Reads width bytes at offset at as an unsigned little-endian number, building it from the last
// byte down: bytes 0x34 0x12 with width 2 give 0x1234.
uint32_t readLittleEndian(const std::string& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// crc32_z with a starting value of 0 gives the plain CRC-32 of the bytes, the value the image
// header is checked against.
uint32_t crcOf(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Runs a command line through the shell; for the toolchain's own inspection tools.
void runShell(const std::string& command) {
  // Standard output is discarded; a missing or non-zero exit status fails the test with the
  // command and its standard error.
  platform::ProcessResultType got =
      platform::RunProcess({"/bin/sh", "-c", command}, platform::PROCESS_STDOUT_NULL);
  ASSERT_TRUE(got.ExitStatus && *got.ExitStatus == 0) << command << ": " << got.Stderr;
}

TEST(BuildScriptImage, WorkedExample) {
  const unsigned char want[] = {0xA5, 0xA5, 0x01, 0x02, 0x2C, 0x01, 0x00, 0x00, 0x00,
                                0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xC2, 0x41, 0x24,
                                0x35, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63};
  // The whole image for a three-byte program is compared byte for byte with a fixed table.
  EXPECT_EQ(compiler::BuildScriptImage(submission(), "abc"),
            std::string(reinterpret_cast<const char*>(want), sizeof want));
}

// A working directory with the toolchain, the firmware's linker script and the script source.
class ScriptImageTest : public testing::Test {
protected:
  void SetUp() override {
    // The real toolchain is laid into the working directory and the firmware's linker script into
    // fwDir before each test.
    test_support::LayToolchain(work.Path());
    WriteFile(fwDir + "/script.ld", testLinkerScript);
  }

  compiler::CompileOutcomeType compileSource(const std::string& source) {
    WriteFile(scriptDir + "/blink.c", source);
    return compiler::CompileScript(fwDir, scriptDir, submission());
  }

  test_support::WorkDirType work;
};

// The program image is checked against the toolchain's own view of the ELF file: the sections
// readelf lists as PROGBITS with the A flag, in its order, each dumped alone by objcopy.
TEST_F(ScriptImageTest, ImageHoldsTheLoadableProgramSectionsBackToBack) {
  compiler::CompileOutcomeType got = compileSource(richSource);
  ASSERT_FALSE(got.Err) << got.Err->Text;
  EXPECT_GT(got.Elapsed.count(), 0);

  // -W keeps each section on one line, so one regex match per line gives a section's name, type
  // and flags.
  runShell("arm-none-eabi-readelf -S -W " + elfPath + " > sections.txt");
  const std::string table = ReadFile("sections.txt");
  // Groups: 1 the name, 2 the type, 3 the flag letters, which may be empty; the address, offset,
  // size and two-digit entry size between them are skipped.
  const std::regex row(R"(\[\s*\d+\]\s+(\S+)\s+(\S+)\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+)"
                       R"([0-9a-f]{2}\s+([A-Za-z]*)\s+\d)");
  std::vector<std::string> selected;
  std::vector<std::string> all;
  std::string want;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row))
      continue;
    all.push_back(m[1].str() + " " + m[2].str());
    // Only sections that hold file contents (PROGBITS) and take memory at run time (A flag) belong
    // to the program.
    if (m[2] != "PROGBITS" || m[3].str().find('A') == std::string::npos)
      continue;
    selected.push_back(m[1]);
    // Each kept section is dumped alone as raw bytes and appended in readelf order, giving the
    // program the image should hold.
    runShell("arm-none-eabi-objcopy -O binary --only-section=" + m[1].str() + " " + elfPath +
             " section.bin");
    want += ReadFile("section.bin");
  }
  // The fixture holds what must stay out, so that leaving it out is shown.
  for (const char* present : {".init_array INIT_ARRAY", ".bss NOBITS", ".comment PROGBITS"})
    EXPECT_NE(std::find(all.begin(), all.end(), present), all.end()) << present << "\n" << table;
  // .bss, .init_array and .comment fail the type or flag test, so only these three remain from
  // richSource.
  ASSERT_EQ(selected, (std::vector<std::string>{".text", ".rodata", ".data"})) << table;

  ASSERT_EQ(got.Image.size(), compiler::binHeaderSize + want.size());
  const std::string program = got.Image.substr(compiler::binHeaderSize);
  EXPECT_TRUE(program == want);
  // 18 characters: the 17-letter string and its terminating zero, as the const array holds them.
  EXPECT_NE(program.find(std::string("hello from rodata", 18)), std::string::npos);
  // counter's initial value 0x12345678 in little-endian order, the last four bytes because .data
  // is the last kept section.
  EXPECT_EQ(program.substr(program.size() - 4), "\x78\x56\x34\x12"); // .data comes last

  const compiler::PostCompileData data = submission();
  // Header as read back here: offset 0 holds 0xA5A5 in two bytes, 2 the value 1, 3 DevType, 4 the
  // two-byte ScriptCode, 6 two zero bytes, 8 the 16 bytes of FwMd5, 24 the CRC-32 of the program
  // and 28 its length.
  EXPECT_EQ(readLittleEndian(got.Image, 0, 2), 0xA5A5u);
  EXPECT_EQ(readLittleEndian(got.Image, 2, 1), 1u);
  EXPECT_EQ(readLittleEndian(got.Image, 3, 1), data.DevType);
  EXPECT_EQ(readLittleEndian(got.Image, 4, 2), data.ScriptCode);
  EXPECT_EQ(readLittleEndian(got.Image, 6, 2), 0u);
  EXPECT_EQ(got.Image.substr(8, 16),
            std::string(reinterpret_cast<const char*>(data.FwMd5.data()), 16));
  EXPECT_EQ(readLittleEndian(got.Image, 24, 4), crcOf(program));
  EXPECT_EQ(readLittleEndian(got.Image, 28, 4), program.size());
}

TEST_F(ScriptImageTest, ElfWithoutLoadableProgramSectionsIsRefused) {
  // A declaration and a zeroed array leave nothing in a loadable PROGBITS section (.bss is
  // NOBITS), so extraction must refuse the file.
  compiler::CompileOutcomeType got = compileSource("int main(void);\nint zeros[4];\n");
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Text,
            "Failed to extract binary from ELF: no allocatable sections found in ELF\n");
  EXPECT_EQ(got.Image, "");
  EXPECT_GT(got.Elapsed.count(), 0);
}

// The linker is a fake here, leaving behind whatever ELF file the case needs.
TEST_F(ScriptImageTest, ElfStepFailuresAndToolchainErrors) {
  struct Case {
    const char* name;
    std::string cc1;
    std::string ld;
    std::string want;
    std::chrono::milliseconds minElapsed;
  };
  using std::chrono::milliseconds;
  // The fake linker is run as ld -T script -o elf object, so "$4" is the ELF path it deletes,
  // empties or overwrites.
  const Case cases[] = {
      {"toolchain error comes through unchanged",
       "echo 'cache/0102030405060708090a0b0c/blink.c:1:1: error: boom' >&2; exit 1", "exit 0",
       "1:1: error: boom\r\n", milliseconds(0)},
      {"no ELF file, after a slow linker", "exit 0", "sleep 0.3; rm -f \"$4\"",
       "Failed to stat ELF file: stat " + elfPath + ": No such file or directory\n",
       milliseconds(300)},
      {"empty ELF file", "exit 0", ": > \"$4\"", "ELF file is empty\n", milliseconds(0)},
      {"not an ELF file", "exit 0", "echo 'not an ELF file' > \"$4\"",
       "Failed to extract binary from ELF: failed to open ELF file: " + elfPath +
           " is not an ELF file\n",
       milliseconds(0)},
  };
  // The assembler always succeeds, so each case fails either in the compiler or at the ELF file.
  WriteFakeTool("bin/as.exe", "exit 0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFakeTool("bin/cc1.exe", c.cc1);
    WriteFakeTool("bin/ld.exe", c.ld);
    compiler::CompileOutcomeType got = compileSource("int main(void) { return 0; }\n");
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err->Text, c.want);
    EXPECT_EQ(got.Image, "");
    EXPECT_GT(got.Elapsed.count(), 0);
    // The 300 ms sleep of the slow linker must show up in Elapsed, so the time spent in every step
    // is counted.
    EXPECT_GE(got.Elapsed, c.minElapsed);
  }
}

// An ELF file in memory whose ELF32 header and section headers can be altered.
struct ElfBytesType {
  // The raw file; every accessor reads and writes it in place by memcpy, so no alignment is
  // assumed.
  std::string bytes;

  Elf32_Ehdr header() const {
    Elf32_Ehdr h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
  void setHeader(const Elf32_Ehdr& h) { std::memcpy(bytes.data(), &h, sizeof h); }
  Elf32_Shdr section(size_t index) const {
    Elf32_Shdr s;
    // Header index i lies at e_shoff + i x sizeof(Elf32_Shdr), with e_shoff taken from the header
    // as it is now.
    std::memcpy(&s, bytes.data() + header().e_shoff + index * sizeof s, sizeof s);
    return s;
  }
  void setSection(size_t index, const Elf32_Shdr& s) {
    std::memcpy(bytes.data() + header().e_shoff + index * sizeof s, &s, sizeof s);
  }
  size_t indexOf(const std::string& name) const {
    // Names are offsets into the section named by e_shstrndx; each header's sh_name is added to
    // that table's file offset and compared as a C string.
    const Elf32_Shdr names = section(header().e_shstrndx);
    for (size_t i = 0; i < header().e_shnum; ++i)
      if (name == bytes.c_str() + names.sh_offset + section(i).sh_name)
        return i;
    // An absent name fails the test but returns index 0, so the caller can go on.
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
};

// A damaged or hostile file is an error text, never a crash or a read outside the file.
TEST_F(ScriptImageTest, DamagedElfFilesAreErrors) {
  compiler::CompileOutcomeType built = compileSource(richSource);
  ASSERT_FALSE(built.Err) << built.Err->Text;
  // The program part of a good build, what extraction must return when the damage leaves every
  // section readable.
  const std::string wantImage = built.Image.substr(compiler::binHeaderSize);
  const ElfBytesType good{ReadFile(elfPath)};
  // Found in the undamaged file and captured by the lambdas that alter the .text header.
  const size_t text = good.indexOf(".text");

  struct Case {
    const char* name;
    std::function<void(ElfBytesType&)> damage; // nullptr: no file at all
    std::string wantPrefix;                    // empty: the image comes out whole
  };
  const Case cases[] = {
      {"missing file", nullptr, "failed to open ELF file: open damaged.elf: No such file"},
      {"empty file", [](ElfBytesType& e) { e.bytes.clear(); }, "failed to open ELF file: "},
      {"shorter than its header", [](ElfBytesType& e) { e.bytes.resize(40); },
       "failed to open ELF file: "},
      {"cut before the section headers",
       [](ElfBytesType& e) { e.bytes.resize(e.header().e_shoff + 8); },
       "failed to open ELF file: "},
      {"section headers past the end",
       [](ElfBytesType& e) {
         Elf32_Ehdr h = e.header();
         // An offset far past any file of this size, so the section headers cannot be read.
         h.e_shoff = 0xFFFFFF00;
         e.setHeader(h);
       },
       "failed to open ELF file: "},
      {"absurd section count",
       [](ElfBytesType& e) {
         Elf32_Ehdr h = e.header();
         h.e_shnum = 0xFFF0;
         e.setHeader(h);
       },
       "failed to open ELF file: "},
      {"section contents past the end",
       [text](ElfBytesType& e) {
         Elf32_Shdr s = e.section(text);
         s.sh_offset = 0x7FFFFF00;
         e.setSection(text, s);
       },
       "failed to read section .text: "},
      {"absurd section size",
       [text](ElfBytesType& e) {
         Elf32_Shdr s = e.section(text);
         // A size near 4 GiB from a valid offset, so the section ends outside the file.
         s.sh_size = 0xFFFFFFF0;
         e.setSection(text, s);
       },
       "failed to read section .text: "},
      {"offset and size wrap around",
       [text](ElfBytesType& e) {
         Elf32_Shdr s = e.section(text);
         // Worked: 0xFFFFFFF0 + 0x20 wraps in 32-bit arithmetic to 0x10, an end that looks inside
         // the file; the read must still fail.
         s.sh_offset = 0xFFFFFFF0;
         s.sh_size = 0x20;
         e.setSection(text, s);
       },
       "failed to read section .text: "},
      {"no section name table, readable sections",
       [](ElfBytesType& e) {
         Elf32_Ehdr h = e.header();
         // With the name table index out of range the image still comes out whole, so section
         // names are not needed to pick the sections.
         h.e_shstrndx = 0x7FF0;
         e.setHeader(h);
       },
       ""},
      {"no section name table, unreadable section",
       [text](ElfBytesType& e) {
         Elf32_Shdr s = e.section(text);
         s.sh_offset = 0x7FFFFF00;
         e.setSection(text, s);
         Elf32_Ehdr h = e.header();
         // With no name table, the failing section is named by its index in the error text.
         h.e_shstrndx = SHN_UNDEF;
         e.setHeader(h);
       },
       "failed to read section #" + std::to_string(text) + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("damaged.elf");
    if (c.damage) {
      ElfBytesType damaged = good;
      c.damage(damaged);
      WriteFile("damaged.elf", damaged.bytes);
    }
    platform::Result<std::string> got = compiler::extractBinaryFromELF("damaged.elf");
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(got) << got.error().Text;
      EXPECT_TRUE(*got == wantImage);
      continue;
    }
    ASSERT_FALSE(got);
    // rfind from position 0 matches only at the start, a prefix test.
    EXPECT_EQ(got.error().Text.rfind(c.wantPrefix, 0), 0u) << got.error().Text;
    // Something must follow the prefix, such as the reason the open or read failed.
    EXPECT_GT(got.error().Text.size(), c.wantPrefix.size()) << got.error().Text;
  }
}

} // namespace
