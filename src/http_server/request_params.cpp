// The query parameters of "/compile": form decoding, integer reading and the validated records.
#include "http_server/request_params.hpp"

#include <algorithm>
#include <optional>

#include "platform/hex.hpp"

namespace http_server {
namespace {

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One name or value of a query: "+" is a space and %XX the byte XX (either case of digit). A "%"
// without two hexadecimal digits after it makes the whole part malformed.
std::optional<std::string> unescapePart(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); i++) {
    char c = part[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (part.size() - i < 3)
        return std::nullopt;
      int hi = platform::HexDigitValue(part[i + 1]);
      int lo = platform::HexDigitValue(part[i + 2]);
      if (hi < 0 || lo < 0)
        return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An integer parameter within [low, high]; otherwise the message of format filled with the value
// that was read.
platform::Result<int32_t> readRanged(std::string_view text, int32_t low, int32_t high,
                                     const char* format) {
  intReadType read = readInt32(text);
  if (!read.Ok || read.Value < low || read.Value > high)
    return platform::Fail(platform::Errorf(format, static_cast<int>(read.Value)));
  return read.Value;
}

// The messages that carry a received text are joined rather than formatted, so that a NUL byte
// in the text does not cut it short.
platform::Error textError(std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message += text;
  return platform::Error{std::move(message)};
}

template <size_t N> platform::Result<std::array<uint8_t, N>> parseHexArray(std::string_view str) {
  auto bytes = parseHex(str, static_cast<int>(N));
  if (!bytes)
    return platform::Fail(std::move(bytes.error()));
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

} // namespace

queryPairsType decodeQuery(std::string_view rawQuery) {
  queryPairsType pairs;
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos)
      continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto decodedName = unescapePart(name);
    auto decodedValue = unescapePart(value);
    if (!decodedName || !decodedValue)
      continue;
    pairs.emplace_back(std::move(*decodedName), std::move(*decodedValue));
  }
  return pairs;
}

std::string queryValue(const queryPairsType& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name)
      return v;
  return {};
}

// Signed 32-bit decimal: an optional sign, then digits only. Reading stops as soon as the digits
// exceed the unsigned 32-bit range, so a long run of digits is reported as out of range even when
// a stray character follows it; a non-digit met before that makes the value 0.
intReadType readInt32(std::string_view text) {
  constexpr int32_t maxValue = 2147483647;
  constexpr int32_t minValue = -maxValue - 1;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return {0, false};
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return {0, false};
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 4294967295u)
      return {negative ? minValue : maxValue, false};
  }
  if (!negative && n > 2147483647u)
    return {maxValue, false};
  if (negative && n > 2147483648u)
    return {minValue, false};
  int64_t value = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return {static_cast<int32_t>(value), true};
}

platform::Result<std::vector<uint8_t>> parseHex(std::string_view str, int length) {
  if (length < 0 || str.size() != 2 * static_cast<size_t>(length) ||
      !std::all_of(str.begin(), str.end(), isLowerHex))
    return platform::Fail(textError("invalid hex:", str));
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = static_cast<uint8_t>(platform::HexDigitValue(str[2 * i]) << 4 | platform::HexDigitValue(str[2 * i + 1]));
  return bytes;
}

platform::Result<getCompileData> parseGetCompile(const RequestType& r) {
  queryPairsType pairs = decodeQuery(r.RawQuery);
  getCompileData data;
  auto code = readRanged(queryValue(pairs, "code"), 0, 65534, "invalid code:%d");
  if (!code)
    return platform::Fail(std::move(code.error()));
  data.ScriptCode = static_cast<uint16_t>(*code);
  auto idCpu = parseHexArray<12>(queryValue(pairs, "idCpu"));
  if (!idCpu)
    return platform::Fail(std::move(idCpu.error()));
  data.IdCpu = *idCpu;
  return data;
}

platform::Result<compiler::PostCompileData> parsePostCompile(const RequestType& r) {
  queryPairsType pairs = decodeQuery(r.RawQuery);
  compiler::PostCompileData data;
  auto code = readRanged(queryValue(pairs, "code"), 0, 65534, "invalid code:%d");
  if (!code)
    return platform::Fail(std::move(code.error()));
  data.ScriptCode = static_cast<uint16_t>(*code);
  auto dev = readRanged(queryValue(pairs, "dev"), 1, 255, "invalid dev:%d");
  if (!dev)
    return platform::Fail(std::move(dev.error()));
  data.DevType = static_cast<uint8_t>(*dev);
  std::string name = queryValue(pairs, "name");
  if (name.size() < 3 || name.size() > 30 || !std::all_of(name.begin(), name.end(), isNameChar))
    return platform::Fail(textError("invalid name:", name));
  data.ScriptName = std::move(name);
  auto idCpu = parseHexArray<12>(queryValue(pairs, "idCpu"));
  if (!idCpu)
    return platform::Fail(std::move(idCpu.error()));
  data.IdCpu = *idCpu;
  auto fwMd5 = parseHexArray<16>(queryValue(pairs, "fwMd5"));
  if (!fwMd5)
    return platform::Fail(std::move(fwMd5.error()));
  data.FwMd5 = *fwMd5;
  return data;
}

} // namespace http_server
