// CRC-32 over a whole byte sequence, by zlib.
#include "platform/crc32.hpp"

#include <zlib.h>

namespace platform {

uint32_t Crc32(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

} // namespace platform
