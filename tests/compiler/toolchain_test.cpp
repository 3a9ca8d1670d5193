// Tests of the toolchain driver: real toolchain, fake tools for failures, diagnostics cleaning.
#include "compiler/toolchain.hpp"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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
const std::string scriptName = "blink";

using test_support::testLinkerScript;

// Every line feed of a cleaned text stands behind a carriage return.
bool linesEndInCrLf(const std::string& text) {
  // A line feed at position 0, or after anything but a carriage return, fails; "a\r\r\nb\r\n"
  // passes.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      return false;
  return true;
}

TEST(GccErrProcess, CleansDiagnostics) {
  struct Case {
    const char* name;
    std::string text;
    std::string app;
    std::string want;
  };
  // Worked from these cases: an empty text becomes "process <app> error"; "<scriptDir>/" and
  // "blink.c:" are removed wherever they occur, so "xblink.c: y" turns into "x y"; "include"
  // followed by either slash is removed while a bare "include" stays; every line feed gets a
  // carriage return before it, even one already after "\r".
  const Case cases[] = {
      {"empty after the compiler", "", "bin/cc1.exe", "process bin/cc1.exe error"},
      {"empty after the assembler", "", "bin/as.exe", "process bin/as.exe error"},
      {"empty after the linker", "", "bin/ld.exe", "process bin/ld.exe error"},
      {"diagnostic in the source begins with its line number",
       scriptDir + "/blink.c:3:5: error: 'x' undeclared\n    3 |   x = 1;\n", "bin/cc1.exe",
       "3:5: error: 'x' undeclared\r\n    3 |   x = 1;\r\n"},
      {"a CR LF line end gets a second CR", "a\r\nb\n", "bin/cc1.exe", "a\r\r\nb\r\n"},
      {"script name with .c: goes inside other words too", "xblink.c: y blink.c 1", "bin/ld.exe",
       "x y blink.c 1"},
      {"include and a separator go anywhere",
       "/usr/lib/arm/include/stdint.h C:\\arm\\include\\stdint.h include", "bin/cc1.exe",
       "/usr/lib/arm/stdint.h C:\\arm\\stdint.h include"},
      {"the firmware directory stays", fwDir + "/board.h:4:1: error: unknown type name 'pin_t'\n",
       "bin/cc1.exe", fwDir + "/board.h:4:1: error: unknown type name 'pin_t'\r\n"},
      {"the script directory goes only before a slash",
       "in " + scriptDir + " and " + scriptDir + "\\blink.o", "bin/ld.exe",
       "in " + scriptDir + " and " + scriptDir + "\\blink.o"},
      {"linker message", "bin/ld.exe: " + scriptDir + "/blink.o: in function `main':\n",
       "bin/ld.exe", "bin/ld.exe: blink.o: in function `main':\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments: the tool's text, the script directory and name that are cut out, and the tool
    // named in the fallback.
    EXPECT_EQ(compiler::gccErrProcess(c.text, scriptDir, scriptName, c.app), c.want);
  }
}

// A working directory with the firmware's linker script and room for the script directory.
class CompileTest : public testing::Test {
protected:
  // The toolchain is not laid here: some tests lay the real one, others write fake tools into bin.
  void SetUp() override { WriteFile(fwDir + "/script.ld", testLinkerScript); }

  test_support::WorkDirType work;
};

TEST_F(CompileTest, RealToolchainBuildsOrExplains) {
  // Real compiler, assembler and linker in bin, with the headers that cc1 reaches through -I
  // include.
  test_support::LayToolchain(work.Path());
  struct Case {
    const char* name;
    std::string source;
    bool wantOk;
    std::string wantPrefix;           // the error text begins with this
    std::vector<std::string> wantAll; // and holds these, in this order
  };
  // Worked: gcc writes "<scriptDir>/blink.c: In function 'main':"; cutting the directory and
  // "blink.c:" leaves the leading space the expected prefix begins with.
  const Case cases[] = {
      {"clean source",
       "#include <stdint.h>\nvolatile uint32_t n = 7;\nint main(void) { return (int)n; }\n",
       true,
       "",
       {}},
      {"warnings alone are dropped", "int main(void) { int unused; return 0; }\n", true, "", {}},
      {"error at file scope",
       "int main(void) { return 0; }\nint x = ;\n",
       false,
       "2:9: error: expected expression before ';' token\r\n",
       {"    2 | int x = ;\r\n"}},
      {"error inside a function",
       "int main(void) {\n  return y;\n}\n",
       false,
       " In function 'main':\r\n2:10: error: 'y' undeclared",
       {}},
      {"link error after compiler warnings",
       "int main(void) { return foo(); }\n",
       false,
       " In function 'main':\r\n1:25: warning: implicit declaration of function 'foo'",
       {"bin/ld.exe: blink.o: in function `main':\r\n", "undefined reference to `foo'\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(scriptDir + "/blink.c", c.source);
    // Removed first, so the size check below sees this case's ELF file and not an earlier one.
    std::filesystem::remove(scriptDir + "/blink.elf");
    // compile returns a Status: true on success, else an error whose Text is the cleaned
    // diagnostics.
    platform::Status got = compiler::compile(fwDir, scriptDir, scriptName);
    if (c.wantOk) {
      // Success carries no text, so the warnings of a good build are dropped with it.
      EXPECT_TRUE(got) << got.error().Text;
      EXPECT_GT(std::filesystem::file_size(scriptDir + "/blink.elf"), 0u);
      continue;
    }
    ASSERT_FALSE(got);
    const std::string& text = got.error().Text;
    EXPECT_EQ(text.rfind(c.wantPrefix, 0), 0u) << text;
    // Each part is searched from just past the previous match, so the parts must appear in the
    // listed order.
    size_t from = 0;
    for (const std::string& part : c.wantAll) {
      size_t at = text.find(part, from);
      EXPECT_NE(at, std::string::npos) << "no " << part << " in order in " << text;
      from = at == std::string::npos ? from : at + part.size();
    }
    EXPECT_TRUE(linesEndInCrLf(text)) << text;
    // No path into the script directory and no "blink.c:" prefix may survive cleaning.
    EXPECT_EQ(text.find(scriptDir), std::string::npos) << text;
    EXPECT_EQ(text.find("blink.c:"), std::string::npos) << text;
  }
}

// Tools that are missing, or cannot run, fail their step; the text is the step's fallback unless
// earlier steps left warnings.
TEST_F(CompileTest, MissingToolsGiveFallbackTexts) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> toolsMissing;
    std::string want; // the whole text
    bool wantPrefix;  // want is only the text's beginning
  };
  const std::string clean = "int main(void) { return 0; }\n";
  // When an earlier step printed warnings, the text begins with them rather than with the failing
  // step's fallback.
  const Case cases[] = {
      {"no compiler", clean, {"cc1.exe", "as.exe", "ld.exe"}, "process bin/cc1.exe error", false},
      {"no assembler", clean, {"as.exe", "ld.exe"}, "process bin/as.exe error", false},
      {"no linker", clean, {"ld.exe"}, "process bin/ld.exe error", false},
      {"no assembler after warnings",
       "int main(void) { return foo(); }\n",
       {"as.exe"},
       " In function 'main':\r\n1:25: warning: implicit declaration of function 'foo'",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // bin and include are cleared and laid again, so each case starts from a whole toolchain
    // before its tools are removed.
    std::filesystem::remove_all("bin");
    std::filesystem::remove("include");
    test_support::LayToolchain(work.Path());
    for (const std::string& tool : c.toolsMissing)
      std::filesystem::remove("bin/" + tool);
    WriteFile(scriptDir + "/blink.c", c.source);
    platform::Status got = compiler::compile(fwDir, scriptDir, scriptName);
    ASSERT_FALSE(got);
    if (c.wantPrefix)
      EXPECT_EQ(got.error().Text.rfind(c.want, 0), 0u) << got.error().Text;
    else
      EXPECT_EQ(got.error().Text, c.want);
  }
}

// Fake tools record how they were run: arguments one per line, then where their standard input
// and output lead.
TEST_F(CompileTest, RunsEachToolWithItsArgumentsAndStreams) {
  // The log goes to the script directory, the one place a jailed tool may write to; the
  // streams are told apart by device and inode, since a jail has no /proc to name them.
  const char recorder[] = R"(log="cache/0102030405060708090a0b0c/log/$(basename "$0").args"
mkdir -p "${log%/*}"
for a in "$0" "$@"; do printf '%s\n' "$a"; done > "$log"
stat -c '%d:%i' - > "$log.streams"
stat -c '%d:%i' - <&1 >> "$log.streams")";
  // The recorder logs $0 and each argument on its own line, then stat -c '%d:%i' of standard
  // input, and of standard output through <&1, as device:inode lines.
  for (const char* tool : {"bin/cc1.exe", "bin/as.exe", "bin/ld.exe"})
    WriteFakeTool(tool, recorder);
  // Untidy directories are cleaned in the paths formed from them; fwDir also goes to the
  // compiler as given.
  const std::string untidyScriptDir = "./cache//0102030405060708090a0b0c/";
  // untidyFwDir goes into cc1's -I unchanged but is cleaned in ld's -T path; untidyScriptDir is
  // cleaned in every path formed from it.
  const std::string untidyFwDir = "cache/x/../000102030405060708090a0b0c0d0e0f";
  // The script directory exists before every run, as the submission makes it.
  std::filesystem::create_directories(scriptDir);

  // compile prints each command to stderr as "\ngccCmd\n " followed by the command line, captured
  // here to compare.
  testing::internal::CaptureStderr();
  platform::Status got = compiler::compile(untidyFwDir, untidyScriptDir, scriptName);
  const std::string debug = testing::internal::GetCapturedStderr();
  // The recorder exits 0 after its last stat, so all three steps run.
  ASSERT_TRUE(got) << got.error().Text;

  const std::string s = scriptDir + "/blink.s";
  const std::string o = scriptDir + "/blink.o";
  const std::string cc1Line =
      "bin/cc1.exe -std=c99 -mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=hard -mthumb "
      "-funsigned-char -fshort-enums -fshort-wchar -Os -quiet -fno-optimize-sibling-calls -I "
      "include -I " +
      untidyFwDir + " -o " + s + " " + scriptDir + "/blink.c";
  const std::string asLine =
      "bin/as.exe -mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=hard -mthumb -o " + o + " " + s;
  // The linker script comes from the cleaned fwDir and the ELF is written as blink.elf in the
  // script directory.
  const std::string ldLine =
      "bin/ld.exe -T " + fwDir + "/script.ld -o " + scriptDir + "/blink.elf " + o;
  EXPECT_EQ(debug,
            "\ngccCmd\n " + cc1Line + "\n\ngccCmd\n " + asLine + "\n\ngccCmd\n " + ldLine + "\n");

  // Turns the spaced command into the recorder's one-argument-per-line form; this holds because no
  // argument here contains a space.
  auto spaced = [](const std::string& line) {
    std::string out = line;
    for (char& ch : out)
      if (ch == ' ')
        ch = '\n';
    return out + "\n";
  };
  const std::string log = scriptDir + "/log/";
  EXPECT_EQ(ReadFile(log + "cc1.exe.args"), spaced(cc1Line));
  EXPECT_EQ(ReadFile(log + "as.exe.args"), spaced(asLine));
  EXPECT_EQ(ReadFile(log + "ld.exe.args"), spaced(ldLine));

  // Same device:inode form as stat -c '%d:%i' prints.
  auto identity = [](const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "\n";
  };
  struct stat devNull;
  struct stat ownStdout;
  ASSERT_EQ(stat("/dev/null", &devNull), 0);
  ASSERT_EQ(fstat(STDOUT_FILENO, &ownStdout), 0);
  // Every tool reads /dev/null; only cc1 writes to the test's own standard output, while as and ld
  // write to /dev/null.
  EXPECT_EQ(ReadFile(log + "cc1.exe.args.streams"), identity(devNull) + identity(ownStdout));
  EXPECT_EQ(ReadFile(log + "as.exe.args.streams"), identity(devNull) + identity(devNull));
  EXPECT_EQ(ReadFile(log + "ld.exe.args.streams"), identity(devNull) + identity(devNull));
}

// Failures the real toolchain cannot show on demand. Each tool leaves a mark, so that a step
// that should not have run is seen.
TEST_F(CompileTest, FailingStepStopsTheRun) {
  struct Case {
    const char* name;
    std::string cc1, as, ld;
    std::string want;
    std::vector<std::string> wantRan;
  };
  const std::string ok = "exit 0";
  // Each fake first touches its mark, then runs its case body. "kill -SEGV $$" ends ld by a signal
  // and still gives the fallback. Standard error of steps that succeed is kept: w1 and w2 come
  // before ld's e3, each line ending in CR LF.
  const Case cases[] = {
      {"compiler fails with messages",
       "echo 'cache/0102030405060708090a0b0c/blink.c:1:1: error: boom' >&2; exit 1",
       ok,
       ok,
       "1:1: error: boom\r\n",
       {"cc1"}},
      {"compiler fails silently", "exit 1", ok, ok, "process bin/cc1.exe error", {"cc1"}},
      {"assembler fails silently", ok, "exit 2", ok, "process bin/as.exe error", {"cc1", "as"}},
      {"linker crashes silently",
       ok,
       ok,
       "kill -SEGV $$",
       "process bin/ld.exe error",
       {"cc1", "as", "ld"}},
      {"every step's messages, in order",
       "echo 'w1' >&2",
       "echo 'w2' >&2",
       "echo 'e3' >&2; exit 1",
       "w1\r\nw2\r\ne3\r\n",
       {"cc1", "as", "ld"}},
      {"compiler's output that is not executable", ok, "", ok, "process bin/as.exe error", {"cc1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("bin");
    // The marks go to the script directory, where a jailed tool may write.
    const std::string ran = scriptDir + "/ran/";
    std::filesystem::remove_all(ran);
    std::filesystem::create_directories(ran);
    WriteFakeTool("bin/cc1.exe", "touch " + ran + "cc1\n" + c.cc1);
    WriteFakeTool("bin/as.exe", "touch " + ran + "as\n" + c.as);
    WriteFakeTool("bin/ld.exe", "touch " + ran + "ld\n" + c.ld);
    // An empty body with read and write but no execute permission: as cannot be started, so its
    // mark is never made and only cc1 ran.
    if (c.as.empty())
      std::filesystem::permissions("bin/as.exe", std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);
    platform::Status got = compiler::compile(fwDir, scriptDir, scriptName);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text, c.want);
    std::vector<std::string> ranTools;
    // Marks show which steps started; a step after a failure must leave none.
    for (const char* tool : {"cc1", "as", "ld"})
      if (std::filesystem::exists(ran + tool))
        ranTools.push_back(tool);
    EXPECT_EQ(ranTools, c.wantRan);
  }
}

// A tool with megabytes of diagnostics must not stall on a full pipe; all of it comes back.
TEST_F(CompileTest, MegabytesOfDiagnosticsComeBackWhole) {
  // Worked: 300000 lines of 14 characters each; with CR LF every line is 16 bytes, so the 600000
  // lines give 9600000 bytes. cc1 exits 0, yet its warnings are kept because as then fails.
  WriteFakeTool("bin/cc1.exe", "yes 'warning: wordy' | head -n 300000 >&2; exit 0");
  WriteFakeTool("bin/as.exe", "yes 'error: wordier' | head -n 300000 >&2; exit 1");
  WriteFakeTool("bin/ld.exe", "exit 0");
  platform::Status got = compiler::compile(fwDir, scriptDir, scriptName);
  ASSERT_FALSE(got);
  const std::string& text = got.error().Text;
  std::string want;
  for (int i = 0; i < 300000; ++i)
    want += "warning: wordy\r\n";
  for (int i = 0; i < 300000; ++i)
    want += "error: wordier\r\n";
  // The sizes are compared first and the texts through EXPECT_TRUE, so a mismatch does not print
  // megabytes.
  EXPECT_EQ(text.size(), want.size());
  EXPECT_TRUE(text == want);
}

} // namespace
