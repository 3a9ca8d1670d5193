// CRC-32 of IEEE 802.3 (CRC-32/ISO-HDLC) over a whole byte sequence.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

uint32_t Crc32(std::string_view bytes);

} // namespace platform
