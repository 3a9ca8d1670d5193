// Temporary directories for tests.
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace test_support {

TempDirType::TempDirType() {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to sit in a mutable
  // std::string whose buffer receives the final name.
  std::string pattern = (std::filesystem::temp_directory_path() / "zelvarion-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDirType::~TempDirType() {
  // HasFailure reports on the test now running, so a failed test leaves its files on disk for
  // inspection and only their location goes to stderr.
  if (testing::Test::HasFailure()) {
    std::fprintf(stderr, "kept temporary directory %s\n", path.c_str());
    return;
  }
  std::error_code ec;
  // The owner's read, write and search bits are added to the top directory first, so remove_all
  // can get into it even if a test took them away; every error lands in ec, so the destructor
  // never throws.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

void LayToolchain(const std::filesystem::path& dir) {
  const std::filesystem::path bundle = ZELVARION_TOOLCHAIN_DIR;
  std::filesystem::create_directories(dir / "bin");
  for (const char* tool : {"cc1.exe", "as.exe", "ld.exe"})
    std::filesystem::create_symlink(std::filesystem::read_symlink(bundle / "bin" / tool),
                                    dir / "bin" / tool);
  std::filesystem::create_directory_symlink(std::filesystem::read_symlink(bundle / "include"),
                                            dir / "include");
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  // Reads every byte unchanged; after a failed open the stream yields nothing, so the caller gets
  // an empty string alongside the recorded failure.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path())
    std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

} // namespace test_support
