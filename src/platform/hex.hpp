// Lower-case hexadecimal text of a byte sequence: two digits per byte, no separators.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace platform {

std::string HexEncode(std::span<const uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int HexDigitValue(char c);

} // namespace platform
