// Tests of the firmware directory: saving the linker script, splitting header bundles, checking
// the linker script.
#include "http_server/firmware_dir.hpp"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDirType;
using test_support::WriteFile;

// Every regular file directly in dir, by name, with its contents.
std::map<std::string, std::string> filesIn(const fs::path& dir) {
  // Only regular files go into the map, so subdirectories such as "sub" in later tests never
  // appear in it.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file())
      files[entry.path().filename().string()] = ReadFile(entry.path());
  return files;
}

mode_t permissions(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 drops the file-type bits, leaving permission, setuid, setgid and sticky
  // bits to compare against octal modes.
  return st.st_mode & 07777;
}

TEST(SplitHeaderToFiles, FollowsTheBundleRules) {
  struct Case {
    std::string name;
    std::string bundle;
    std::map<std::string, std::string> want;
  };
  // Lines are split only on CRLF. A line whose trimmed start is "#file" opens a section named by
  // the rest, trimmed of white space and of outer '<' and '>' characters. Text before the first
  // marker and blank lines are dropped. Each kept line is trimmed and ends in a bare LF.
  const Case cases[] = {
      {"empty bundle", "", {}},
      {"lines before any marker", "#define A 1\r\n#define B 2\r\n", {}},
      {"one section", "#file dev.h\r\n#define A 1\r\n", {{"dev.h", "#define A 1\n"}}},
      {"marker forms",
       "#file a.h\r\nA\r\n#fileb.h\r\nB\r\n#file <c.h>\r\nC\r\n#file <<d.h>>\r\nD\r\n"
       "#file ><e.h<>\r\nE\r\n#file\tf.h  \r\nF",
       {{"a.h", "A\n"},
        {"b.h", "B\n"},
        {"c.h", "C\n"},
        {"d.h", "D\n"},
        {"e.h", "E\n"},
        {"f.h", "F\n"}}},
      {"blanks inside brackets stay in the name", "#file < dev.h >\r\nX\r\n", {{" dev.h ", "X\n"}}},
      {"indentation and blank lines go",
       "junk\r\n  #file dev.h  \r\n   int a;  \r\n\r\n\t \r\n\tint b;\t\r\n\r\n",
       {{"dev.h", "int a;\nint b;\n"}}},
      {"unicode white space is trimmed, other characters stay",
       "#file\xC2\xA0"
       "dev.h\xE3\x80\x80\r\n\xC2\x85\xC3\xA9t\xC3\xA9\xE2\x80\xA8\r\n"
       "\xE2\x80\x8A\xE1\x9A\x80\r\n",
       {{"dev.h", "\xC3\xA9t\xC3\xA9\n"}}},
      {"capital FILE is an ordinary line",
       "#FILE x.h\r\n#file dev.h\r\n#FILE y.h\r\n",
       {{"dev.h", "#FILE y.h\n"}}},
      {"lone LF and CR stay inside the line",
       "#file dev.h\r\nline1\nline2\rend\r\n",
       {{"dev.h", "line1\nline2\rend\n"}}},
      {"LF-only bundle without marker is one dropped line", "int a;\n#file dev.h\nint b;\n", {}},
      {"LF-only bundle starting with a marker names one file by all of it",
       "#file dev.h\nint a;\n",
       {{"dev.h\nint a;", ""}}},
      {"a section without lines leaves an empty file",
       "#file empty.h\r\n#file dev.h\r\nX",
       {{"empty.h", ""}, {"dev.h", "X\n"}}},
      {"a repeated name keeps the last section",
       "#file dev.h\r\nfirst\r\n#file other.h\r\nO\r\n#file dev.h\r\nsecond\r\nthird\r\n",
       {{"dev.h", "second\nthird\n"}, {"other.h", "O\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirType dir;
    // Each case gets its own fresh directory, so the map compares only what that one split wrote.
    auto split = http_server::splitHeaderToFiles(c.bundle, dir.Path().string());
    ASSERT_TRUE(split) << split.error().Text;
    EXPECT_EQ(filesIn(dir.Path()), c.want);
  }
}

TEST(SplitHeaderToFiles, ReplacesFilesOfAnEarlierSplit) {
  TempDirType dir;
  // The old contents are longer than the new ones, so the check also shows no leftover tail from
  // the earlier file.
  WriteFile(dir.Path() / "dev.h", "old contents that are longer than the new ones\n");
  auto split = http_server::splitHeaderToFiles("#file dev.h\r\nnew\r\n", dir.Path().string());
  ASSERT_TRUE(split) << split.error().Text;
  EXPECT_EQ(filesIn(dir.Path()), (std::map<std::string, std::string>{{"dev.h", "new\n"}}));
}

TEST(SplitHeaderToFiles, DevHAppearsOnlyOnceTheWholeBundleIsSplit) {
  // dev.h marks a finished split; after a split that fails further on there is none, so the
  // bundle is fetched and split again.
  TempDirType dir;
  // The marker "../x" is refused after the dev.h and io.h sections. io.h is already written, but
  // dev.h is held back.
  auto failed = http_server::splitHeaderToFiles(
      "#file dev.h\r\nA\r\n#file io.h\r\nB\r\n#file ../x\r\n", dir.Path().string());
  EXPECT_FALSE(failed);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "dev.h"));
  EXPECT_EQ(test_support::ReadFile(dir.Path() / "io.h"), "B\n");
  // Counting directory entries shows io.h is the only one, so nothing staged for dev.h remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left";

  auto split = http_server::splitHeaderToFiles(
      "#file dev.h\r\nA\r\n#file io.h\r\nB\r\n#file dev.h\r\nC\r\n", dir.Path().string());
  ASSERT_TRUE(split) << split.error().Text;
  EXPECT_EQ(test_support::ReadFile(dir.Path() / "dev.h"), "C\n");
}

TEST(SplitHeaderToFiles, NameThatIsNoPlainFileNameIsRefused) {
  TempDirType top;
  const fs::path fwDir = top.Path() / "fw";
  const std::string outside = (top.Path() / "outside.h").string();
  struct Case {
    std::string marker;
    std::string wantName; // as quoted in the error
  };
  // The error quotes the name with a backslash doubled and a NUL shown as \x00. Names that are
  // empty, "." or "..", or that contain a slash are refused.
  const Case cases[] = {
      {"#file", R"("")"},
      {"#file <>", R"("")"},
      {"#file <<>>", R"("")"},
      {"#file .", R"(".")"},
      {"#file <..>", R"("..")"},
      {"#file ../outside.h", R"("../outside.h")"},
      {"#file sub/dev.h", R"("sub/dev.h")"},
      {"#file " + outside, "\"" + outside + "\""},
      {"#file a\\b", R"("a\\b")"},
      {"#file dev.h\0x"s, R"("dev.h\x00x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    // The directory is rebuilt for every case, so files from the previous case cannot satisfy this
    // one's checks.
    fs::remove_all(fwDir);
    fs::create_directories(fwDir / "sub");
    auto split = http_server::splitHeaderToFiles(
        "#file first.h\r\nA\r\n" + c.marker + "\r\nB\r\n#file dev.h\r\nC\r\n", fwDir.string());
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().Text, "invalid file name " + c.wantName + " in header bundle");
    // The section before the bad marker is complete; nothing after it and nothing outside.
    EXPECT_EQ(filesIn(fwDir), (std::map<std::string, std::string>{{"first.h", "A\n"}}));
    EXPECT_TRUE(fs::is_empty(fwDir / "sub"));
    // The top directory holds only fw, so no case managed to write outside.h next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(top.Path()), fs::directory_iterator()), 1);
  }
}

TEST(SplitHeaderToFiles, FailingFileNamesItsPathAndLeavesNoPartialFile) {
  TempDirType dir;
  const fs::path fwDir = dir.Path() / "fw";
  const std::string devH = (fwDir / "dev.h").string();

  // No directory to open the file in.
  auto split = http_server::splitHeaderToFiles("#file dev.h\r\nA\r\n", fwDir.string());
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().Text, "open " + devH + ": No such file or directory");

  // A directory stands where the file should go: the written section cannot take its name.
  fs::create_directories(fwDir / "dev.h");
  split = http_server::splitHeaderToFiles("#file a.h\r\nA\r\n#file dev.h\r\nB\r\n", fwDir.string());
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().Text.rfind("rename " + devH + ": ", 0), 0u) << split.error().Text;
  EXPECT_EQ(filesIn(fwDir), (std::map<std::string, std::string>{{"a.h", "A\n"}}));
}

TEST(SaveFile, CreatesDirectoriesAndStoresBytesExactly) {
  TempDirType dir;
  const fs::path fwDir = dir.Path() / "cache" / "0123456789abcdef0123456789abcdef";
  const fs::path path = fwDir / "script.ld";
  const std::string data = "MEMORY\r\n{\n}\r\n\0\xff tail"s;

  // umask is process-wide; setting it to 0 makes the checks see the modes the code requests (0755
  // directories, 0644 for saveFile, 0666 for split headers). It is restored before any assertion
  // can return early.
  mode_t oldMask = ::umask(0);
  auto saved = http_server::saveFile(data, fwDir.string(), path.string());
  auto split = http_server::splitHeaderToFiles("#file dev.h\r\nX\r\n", fwDir.string());
  ::umask(oldMask);
  ASSERT_TRUE(saved) << saved.error().Text;
  ASSERT_TRUE(split) << split.error().Text;
  EXPECT_EQ(ReadFile(path), data);
  EXPECT_EQ(permissions(dir.Path() / "cache"), 0755u);
  EXPECT_EQ(permissions(fwDir), 0755u);
  EXPECT_EQ(permissions(path), 0644u);
  EXPECT_EQ(permissions(fwDir / "dev.h"), 0666u);

  // A second save into the existing directory replaces the file whole.
  saved = http_server::saveFile("short", fwDir.string(), path.string());
  ASSERT_TRUE(saved) << saved.error().Text;
  EXPECT_EQ(filesIn(fwDir),
            (std::map<std::string, std::string>{{"script.ld", "short"}, {"dev.h", "X\n"}}));
}

TEST(SaveFile, FailuresNameTheDirectoryOrFile) {
  TempDirType dir;
  WriteFile(dir.Path() / "plain", "a file, not a directory");
  const std::string underFile = (dir.Path() / "plain" / "fw").string();
  const std::string plain = (dir.Path() / "plain").string();
  // mkdir fails on the component below the regular file "plain". The error names both the
  // requested directory and the path mkdir failed on.
  auto saved = http_server::saveFile("x", underFile, underFile + "/script.ld");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text,
            "failed to create directory " + underFile + ": mkdir " + plain + ": Not a directory");

  const std::string fwDir = (dir.Path() / "fw").string();
  const std::string missing = fwDir + "/sub/script.ld";
  // Only fwDir is created; the missing "sub" directory inside it makes opening the file fail.
  saved = http_server::saveFile("x", fwDir, missing);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text,
            "failed to save " + missing + ": open " + missing + ": No such file or directory");

  fs::create_directories(fwDir + "/script.ld");
  saved = http_server::saveFile("x", fwDir, fwDir + "/script.ld");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text.rfind("failed to save " + fwDir + "/script.ld: rename ", 0), 0u)
      << saved.error().Text;
  // script.ld here is a directory, which filesIn skips, so an empty map means the staged temporary
  // file was removed.
  EXPECT_TRUE(filesIn(fwDir).empty()); // no temporary file left behind
}

// Submissions for the same firmware may write its files while compile jobs read them: a reader
// sees the old or the new file whole, never a truncated or half-written one.
TEST(FirmwareDir, ReadersNeverSeeAPartlyWrittenFile) {
  TempDirType dir;
  const std::string fwDir = dir.Path().string();
  std::string bundle = "#file dev.h\r\n";
  std::string devH;
  // 300 define lines make dev.h several kilobytes long, and script.ld is 256 KiB, so a
  // half-written file would be easy to catch.
  for (int i = 0; i < 300; ++i) {
    bundle += "#define NAME_" + std::to_string(i) + " " + std::to_string(i) + "\r\n";
    devH += "#define NAME_" + std::to_string(i) + " " + std::to_string(i) + "\n";
  }
  const std::string scriptLd(256 * 1024, 'M');
  ASSERT_TRUE(http_server::splitHeaderToFiles(bundle, fwDir));
  ASSERT_TRUE(http_server::saveFile(scriptLd, fwDir, fwDir + "/script.ld"));

  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The writer rewrites both files 100 times while the main thread keeps rereading them. Because
    // each write ends in a rename, any open sees either a whole old file or a whole new one.
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(http_server::splitHeaderToFiles(bundle, fwDir));
      EXPECT_TRUE(http_server::saveFile(scriptLd, fwDir, fwDir + "/script.ld"));
    }
    done = true;
  });
  int torn = 0;
  while (!done) {
    if (ReadFile(dir.Path() / "dev.h") != devH)
      ++torn;
    if (ReadFile(dir.Path() / "script.ld") != scriptLd)
      ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

TEST(ValidateScriptLd, NeedsAllThreeWordsInCapitals) {
  TempDirType dir;
  struct Case {
    std::string name;
    std::string text;
    bool want;
  };
  // The check is a case-sensitive substring search for MEMORY, SECTIONS and FLASH anywhere in the
  // file, even inside comments or longer words.
  const Case cases[] = {
      {"a linker script",
       "MEMORY\n{\n  FLASH (rx) : ORIGIN = 0x0, LENGTH = 64K\n}\nSECTIONS\n{\n}\n", true},
      {"words only in a comment", "/* MEMORY SECTIONS FLASH */", true},
      {"words inside longer words", "NOMEMORYX SECTIONSY FLASHED", true},
      {"lower case only", "memory sections flash", false},
      {"FLASH missing", "MEMORY SECTIONS Flash", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.Path() / "script.ld", c.text);
    EXPECT_EQ(http_server::validateScriptLd((dir.Path() / "script.ld").string()), c.want);
  }
  // A missing file and a directory both give false rather than an error.
  EXPECT_FALSE(http_server::validateScriptLd((dir.Path() / "missing.ld").string()));
  EXPECT_FALSE(http_server::validateScriptLd(dir.Path().string())); // a directory
}

} // namespace
