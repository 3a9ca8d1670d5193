// The validated parameters of a compile submission.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace compiler {

// A submission's parameters, each within its bounds: ScriptCode 0 to 65534, DevType 1 to 255,
// ScriptName 3 to 30 of A-Z a-z 0-9 _, IdCpu 12 bytes, FwMd5 16 bytes.
struct PostCompileData {
  uint16_t ScriptCode = 0;
  uint8_t DevType = 0;
  std::string ScriptName;
  std::array<uint8_t, 12> IdCpu{};
  std::array<uint8_t, 16> FwMd5{};
};

} // namespace compiler
