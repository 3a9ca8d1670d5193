// What the fuzz targets share: a check that stops the run with a message when a property fails.
#pragma once

#include <string_view>

namespace fuzz {

// Prints what failed and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(std::string_view what, std::string_view detail = {});

// Fails with what unless condition holds.
inline void Check(bool condition, std::string_view what, std::string_view detail = {}) {
  if (!condition)
    Fail(what, detail);
}

} // namespace fuzz
