// Lower-case hexadecimal text of a byte sequence.
#include "platform/hex.hpp"

namespace platform {

// High nibble first, then low: byte 0xa7 gives 'a' then '7', and both indices stay within 0..15.
std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// Maps 'b' and 'B' alike to 11; anything outside the three ranges gives -1.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace platform
