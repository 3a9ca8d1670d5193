// A temporary working directory for tests that run tools by relative path, and fake tools.
#include "support/work_dir.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

WorkDirType::WorkDirType() : saved(std::filesystem::current_path()) {
  std::filesystem::current_path(dir.Path());
}

WorkDirType::~WorkDirType() {
  std::error_code ec;
  std::filesystem::current_path(saved, ec);
  if (ec)
    std::fprintf(stderr, "cannot return to %s: %s\n", saved.c_str(), ec.message().c_str());
}

void WriteFakeTool(const std::filesystem::path& path, std::string_view body) {
  // Whatever stands at path goes first: writing through a link into the real toolchain would
  // overwrite the installed tool.
  std::filesystem::remove(path);
  WriteFile(path, "#!/bin/sh\n" + std::string(body) + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

} // namespace test_support
