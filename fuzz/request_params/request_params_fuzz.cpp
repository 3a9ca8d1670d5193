// Query decoding and the parameter checks of "/compile": any query gives either a record within
// every bound or one of the parameter messages, and the two parsers agree on what they share.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http_server/request_params.hpp"
#include "platform/hex.hpp"

namespace {

using fuzz::Check;

// The characters a ScriptName may hold: ASCII letters, digits and the underscore.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when text begins with any of the prefixes; an empty list gives false.
bool hasPrefix(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return text.starts_with(p); });
}

// The integer rule read independently: an optional sign, then decimal digits only.
void checkInt(std::string_view text) {
  // readInt32 is called first; everything after it rebuilds the expected result from the text
  // alone and compares.
  http_server::intReadType read = http_server::readInt32(text);
  std::string_view digits = text;
  bool negative = false;
  // A lone sign leaves digits empty, so allDigits is false for "+" or "-".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
  if (!read.Ok) {
    Check(read.Value == 0 || read.Value == 2147483647 || read.Value == -2147483647 - 1,
          "a failed integer reads as 0 or a bound", text);
    return;
  }
  Check(allDigits, "an accepted integer is a sign and digits", text);
  // Leading zeros are dropped. For an all-zero text, find_first_not_of gives npos, and min clamps
  // it to the size, so significant is empty and the value is 0. For example, "-000" reads as 0.
  std::string_view significant =
      digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  // With at most 10 digits the value stays below 10^10, so the int64 loop below cannot overflow.
  Check(significant.size() <= 10, "an accepted integer has at most 10 significant digits", text);
  int64_t value = 0;
  for (char c : significant)
    value = value * 10 + (c - '0');
  // For example, "+0042" gives the digits "0042", significant "42" and value 42, which must equal
  // read.Value.
  Check((negative ? -value : value) == read.Value, "an accepted integer has its value", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http_server::RequestType r;
  // The fuzz bytes become the raw query unchanged, NUL bytes included.
  r.RawQuery.assign(reinterpret_cast<const char*>(data), size);
  const http_server::queryPairsType pairs = http_server::decodeQuery(r.RawQuery);
  for (const char* name : {"code", "dev"})
    checkInt(http_server::queryValue(pairs, name));

  // Both parsers read the same request, so their results can be compared below.
  auto post = http_server::parsePostCompile(r);
  auto get = http_server::parseGetCompile(r);
  if (post) {
    Check(post->ScriptCode <= 65534, "ScriptCode within 0 to 65534");
    Check(post->DevType >= 1, "DevType within 1 to 255");
    const std::string& name = post->ScriptName;
    Check(name.size() >= 3 && name.size() <= 30 &&
              std::all_of(name.begin(), name.end(), isNameChar),
          "ScriptName of 3 to 30 name characters", name);
    Check(name == http_server::queryValue(pairs, "name"), "ScriptName as given");
    Check(platform::HexEncode(post->IdCpu) == http_server::queryValue(pairs, "idCpu"),
          "IdCpu decodes the text given");
    Check(platform::HexEncode(post->FwMd5) == http_server::queryValue(pairs, "fwMd5"),
          "FwMd5 decodes the text given");
    // Every query the submission parser accepts must also pass the result parser.
    Check(get.has_value(), "a valid submission names a valid result query");
  } else {
    Check(hasPrefix(post.error().Text,
                    {"invalid code:", "invalid dev:", "invalid name:", "invalid hex:"}),
          "a submission fails with a parameter message", post.error().Text);
  }
  if (get) {
    Check(get->ScriptCode <= 65534, "ScriptCode within 0 to 65534");
    Check(platform::HexEncode(get->IdCpu) == http_server::queryValue(pairs, "idCpu"),
          "IdCpu decodes the text given");
    // Agreement is checked only when both parsers succeeded.
    if (post)
      Check(get->ScriptCode == post->ScriptCode && get->IdCpu == post->IdCpu,
            "both parsers read the same code and idCpu");
  } else {
    Check(hasPrefix(get.error().Text, {"invalid code:", "invalid hex:"}),
          "a result query fails with a parameter message", get.error().Text);
    // Both check the code first, so a bad code is the same message for both.
    if (get.error().Text.starts_with("invalid code:"))
      Check(!post && post.error().Text == get.error().Text, "the same code message for both");
  }
  return 0;
}
