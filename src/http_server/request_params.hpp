// The query parameters of "/compile": form decoding, integer reading and the validated records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/post_compile_data.hpp"
#include "http_server/http_types.hpp"
#include "platform/error.hpp"

namespace http_server {

// The identification of a compile job in a result query: ScriptCode 0 to 65534, IdCpu 12 bytes.
struct getCompileData {
  uint16_t ScriptCode = 0;
  std::array<uint8_t, 12> IdCpu{};
};

// Validates "code", then "idCpu". The error's text is the message for the client: "invalid
// code:%d" or "invalid hex:%s"; the first parameter that fails decides it.
platform::Result<getCompileData> parseGetCompile(const RequestType& r);

// Validates "code", "dev", "name", "idCpu", "fwMd5" in this order and stops at the first that
// fails, with its message ("invalid code:%d", "invalid dev:%d", "invalid name:%s",
// "invalid hex:%s").
platform::Result<compiler::PostCompileData> parsePostCompile(const RequestType& r);

// Decodes exactly 2 × length lower-case hexadecimal digits into length bytes, in the order of the
// text; anything else fails with "invalid hex:%s" and str as given.
platform::Result<std::vector<uint8_t>> parseHex(std::string_view str, int length);

// The decoded name and value pairs of a query, in the order sent.
using queryPairsType = std::vector<std::pair<std::string, std::string>>;

// Decodes a query by the form rules: pairs split at "&", name and value at the pair's first "=",
// "+" a space and %XX the byte XX. A pair with a malformed escape in its name or value, or with a
// ";" anywhere, is left out, and so is an empty pair.
queryPairsType decodeQuery(std::string_view rawQuery);

// The first value given for name (matched exactly), or the empty text when it is not given.
std::string queryValue(const queryPairsType& pairs, std::string_view name);

// An integer parameter read as a signed 32-bit decimal: Value is what the message reports, Ok
// false when the text is no number (Value 0) or lies beyond the 32-bit range (Value clamped).
struct intReadType {
  int32_t Value = 0;
  bool Ok = false;
};
intReadType readInt32(std::string_view text);

} // namespace http_server
