// A temporary working directory for tests that run tools by relative path, and fake tools.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/temp_dir.hpp"

namespace test_support {

// A fresh temporary directory that is the process's working directory while the object lives;
// the previous working directory is restored first when it goes away. Not for tests that run
// threads of their own at the same time, since the working directory is process-wide.
class WorkDirType {
public:
  WorkDirType();
  ~WorkDirType();
  WorkDirType(const WorkDirType&) = delete;
  WorkDirType& operator=(const WorkDirType&) = delete;

  const std::filesystem::path& Path() const { return dir.Path(); }

private:
  TempDirType dir;
  std::filesystem::path saved;
};

// Writes an executable shell script at path ("#!/bin/sh" and body), creating its parent
// directories and replacing (never writing through) a link or file already there; a stand-in
// for a tool where the real one cannot show a behaviour.
void WriteFakeTool(const std::filesystem::path& path, std::string_view body);

} // namespace test_support
