// The script image: a 32-byte header in front of the program sections of a linked ELF file.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compiler/post_compile_data.hpp"
#include "platform/error.hpp"

namespace compiler {

inline constexpr uint16_t binHeaderSignature = 0xA5A5;
inline constexpr uint8_t binHeaderVersion = 1;
inline constexpr size_t binHeaderSize = 32;

// The header in front of every script image. It is written field by field, little-endian, with
// no filler: 2 + 1 + 1 + 2 + 2 + 16 + 4 + 4 = 32 bytes.
struct binHeader {
  uint16_t Signature = binHeaderSignature;
  uint8_t Version = binHeaderVersion;
  uint8_t DevType = 0;
  uint16_t ScriptCode = 0;
  uint16_t Reserve = 0;
  std::array<uint8_t, 16> FwMD5{};
  uint32_t CRC32 = 0;      // CRC-32 (IEEE 802.3) of the program image alone
  uint32_t DataLength = 0; // length of the program image in bytes
};

// The script image for a submission and its program image: the filled header's 32 bytes
// followed by programImage.
std::string BuildScriptImage(const PostCompileData& data, std::string_view programImage);

// The contents of the ELF file's SHT_PROGBITS sections that have SHF_ALLOC set, back to back in
// section header table order, without filler. Fails on a file that cannot be opened or is no
// ELF file, on a section that cannot be read (also one that reaches past the end of the file),
// and when the result would be empty.
platform::Result<std::string> extractBinaryFromELF(const std::string& elfPath);

// What one compile job gives: the script image, or the error text that says why there is none.
struct CompileOutcomeType {
  std::string Image; // empty when Err is set
  std::optional<platform::Error> Err;
  std::chrono::nanoseconds Elapsed{0}; // time the toolchain ran, set on every outcome
};

// Runs the toolchain over scriptDir/<ScriptName>.c with fwDir's linker script and headers, and
// builds the script image from the linked ELF file. The toolchain's error texts come through
// unchanged; the ELF steps' texts end with a line feed.
CompileOutcomeType CompileScript(const std::string& fwDir, const std::string& scriptDir,
                                 const PostCompileData& data);

} // namespace compiler
