// What the fuzz targets share: a check that stops the run with a message when a property fails.
#include "fuzz_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

void Fail(std::string_view what, std::string_view detail) {
  std::string line = "fuzz check failed: " + std::string(what);
  if (!detail.empty())
    line += " [" + std::string(detail) + "]";
  std::fprintf(stderr, "%s\n", line.c_str());
  std::abort();
}

} // namespace fuzz
