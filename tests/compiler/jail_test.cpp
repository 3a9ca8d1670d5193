// Tests of the toolchain jail: host files stay out of diagnostics and images, limits stop tools.
#include "compiler/script_image.hpp"
#include "compiler/toolchain.hpp"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/linker_script.hpp"
#include "support/temp_dir.hpp"
#include "support/work_dir.hpp"

namespace {

using test_support::ReadFile;
using test_support::WriteFakeTool;
using test_support::WriteFile;

const std::string scriptDir = "cache/0102030405060708090a0b0c";
const std::string fwDir = "cache/000102030405060708090a0b0c0d0e0f";
// Another controller's script directory beside this one's, and the service's own log file in
// the working directory: both must stay out of this controller's compile.
const std::string siblingSecret = "cache/ffffffffffffffffffffffff/secret.h";
const std::string logFile = "log.txt";

using test_support::testLinkerScript;

compiler::PostCompileData submission() {
  compiler::PostCompileData data;
  data.ScriptCode = 17;
  data.DevType = 2;
  data.ScriptName = "blink";
  for (size_t i = 0; i < data.IdCpu.size(); ++i)
    data.IdCpu[i] = static_cast<uint8_t>(i + 1);
  return data;
}

// The non-empty lines of a text.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      lines.push_back(line);
  return lines;
}

// A working directory with the toolchain, the firmware's linker script, the script directory and
// files the tools must not reach. The jail's defaults come back after each test.
class JailTest : public testing::Test {
protected:
  void SetUp() override {
    const platform::Status& ready = platform::JailReady();
    ASSERT_TRUE(ready) << "no jail can be made here: " << ready.error().Text;
    test_support::LayToolchain(work.Path());
    WriteFile(fwDir + "/script.ld", testLinkerScript);
    std::filesystem::create_directories(scriptDir);
    WriteFile(siblingSecret, "#define SIBLING_SECRET 4711\nsibling secret line\n");
    WriteFile(logFile, "2024/01/02 03:04:05 service log line\n");
  }
  void TearDown() override { compiler::SetToolJailSettings({}); }

  compiler::CompileOutcomeType compileSource(const std::string& source, bool jailed = true) {
    compiler::SetToolJailSettings({jailed, {}});
    WriteFile(scriptDir + "/blink.c", source);
    std::filesystem::remove(scriptDir + "/blink.elf");
    return compiler::CompileScript(fwDir, scriptDir, submission());
  }

  test_support::WorkDirType work;
};

// Each source tries to bring a host file back in its diagnostics or its image. Out of the jail
// each one does, which shows the sources work; in the jail each fails and nothing of the file
// comes back.
TEST_F(JailTest, HostFilesNeverReachTheClient) {
  struct Case {
    const char* name;
    std::string source;
    std::string hostFile;
  };
  const std::string main = "int main(void) { return 0; }\n";
  const Case cases[] = {
      {"include of a system file", "#include \"/etc/passwd\"\n" + main, "/etc/passwd"},
      {"incbin of a system file",
       "__asm__(\".section .rodata\\n.incbin \\\"/etc/hostname\\\"\\n.text\");\n" + main,
       "/etc/hostname"},
      {"include from another controller's directory",
       "#include \"../ffffffffffffffffffffffff/secret.h\"\n" + main, siblingSecret},
      {"incbin of the service's log file",
       "__asm__(\".section .rodata\\n.incbin \\\"log.txt\\\"\\n.text\");\n" + main, logFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> secrets = linesOf(ReadFile(c.hostFile));
    ASSERT_FALSE(secrets.empty()) << c.hostFile;
    for (bool jailed : {false, true}) {
      SCOPED_TRACE(jailed ? "jailed" : "not jailed");
      compiler::CompileOutcomeType got = compileSource(c.source, jailed);
      const std::string said = got.Err ? got.Err->Text : "";
      size_t leaked = 0;
      for (const std::string& secret : secrets)
        if (said.find(secret) != std::string::npos || got.Image.find(secret) != std::string::npos)
          ++leaked;
      if (!jailed) {
        EXPECT_GT(leaked, 0u) << said;
        continue;
      }
      EXPECT_EQ(leaked, 0u) << said;
      EXPECT_TRUE(got.Err);
      EXPECT_EQ(got.Image, "");
    }
  }
}

TEST_F(JailTest, ScriptCompilesToTheSameImageInTheJail) {
  const std::string source = R"(#include <stdint.h>
const char banner[] = "hello from rodata";
volatile uint32_t counter = 0x12345678u;
int main(void) { return (int)(counter + (uint32_t)banner[3]); }
)";
  compiler::CompileOutcomeType free = compileSource(source, false);
  ASSERT_FALSE(free.Err) << free.Err->Text;
  compiler::CompileOutcomeType jailed = compileSource(source, true);
  ASSERT_FALSE(jailed.Err) << jailed.Err->Text;
  EXPECT_GT(jailed.Image.size(), compiler::binHeaderSize);
  EXPECT_TRUE(jailed.Image == free.Image);
}

// A tool looks around the jail: it sees no host file, cannot write to the firmware directory
// and can write to the script directory. It says so only when something is wrong, so a clean
// jail gives the compiler's fallback text.
TEST_F(JailTest, ToolSeesOnlyItsDirectories) {
  WriteFakeTool(
      "bin/cc1.exe", R"(for p in /etc/passwd /etc/hostname /root /home /proc/self/environ \
    /sys/class )" + logFile +
                         " " + siblingSecret + R"(; do
  [ -e "$p" ] && echo "sees $p" >&2
done
touch )" + fwDir + R"(/x 2>/dev/null && echo "writes the firmware directory" >&2
touch )" + scriptDir + R"(/x || echo "cannot write the script directory" >&2
exit 1)");
  platform::Status got = compiler::compile(fwDir, scriptDir, "blink");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text, "process bin/cc1.exe error");
  EXPECT_TRUE(std::filesystem::exists(scriptDir + "/x"));
  EXPECT_FALSE(std::filesystem::exists(fwDir + "/x"));
}

// A tool past one of its limits is killed, and its step fails like any other: silent tools give
// the fallback text. Without the limit each would succeed and the run would go on to the
// assembler.
TEST_F(JailTest, LimitsStopRunawayTools) {
  struct Case {
    const char* name;
    std::string cc1;
    platform::JailLimitsType limits;
  };
  platform::JailLimitsType cpu;
  cpu.CpuSeconds = 1;
  platform::JailLimitsType fileSize;
  fileSize.FileSizeBytes = 1 << 20;
  platform::JailLimitsType memory;
  memory.AddressSpaceBytes = 128 << 20;
  const Case cases[] = {
      // Seconds of CPU time here; a bound all the same, so that the test ends if the limit
      // does not.
      {"spinning", "i=0; while [ $i -lt 10000000 ]; do i=$((i+1)); done; echo spun >&2", cpu},
      {"writing a huge file", "exec head -c 4194304 /dev/zero > \"${17}\"", fileSize},
      {"allocating without end", "exec dd if=/dev/zero of=/dev/null bs=512M count=1 2>/dev/null",
       memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFakeTool("bin/cc1.exe", c.cc1);
    compiler::SetToolJailSettings({true, c.limits});
    platform::Status got = compiler::compile(fwDir, scriptDir, "blink");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text, "process bin/cc1.exe error");
  }
  // The huge file stopped at the limit.
  EXPECT_EQ(std::filesystem::file_size(scriptDir + "/blink.s"), 1u << 20);
}

} // namespace
