// Temporary directories for tests, and the toolchain bundle laid out inside one.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// A fresh directory under the system's temporary directory. It is removed when the object goes
// away after a passing test, and kept (its path printed) after a failing one.
class TempDirType {
public:
  TempDirType();
  ~TempDirType();
  TempDirType(const TempDirType&) = delete;
  TempDirType& operator=(const TempDirType&) = delete;

  const std::filesystem::path& Path() const { return path; }

private:
  std::filesystem::path path;
};

// Links bin/cc1.exe, bin/as.exe, bin/ld.exe and include into dir, as the service expects them
// in its working directory.
void LayToolchain(const std::filesystem::path& dir);

// Reads a whole file; fails the test when it cannot.
std::string ReadFile(const std::filesystem::path& path);

// Writes a whole file, creating its parent directories.
void WriteFile(const std::filesystem::path& path, std::string_view data);

} // namespace test_support
