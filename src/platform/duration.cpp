// The text form of a duration.
#include "platform/duration.hpp"

#include <cstdint>

namespace platform {
namespace {

// value / 10^digits written with the decimals needed.
std::string decimal(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; i++)
    scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t fraction = value % scale;
  if (fraction == 0)
    return out;
  std::string decimals = std::to_string(fraction);
  decimals.insert(0, static_cast<size_t>(digits) - decimals.size(), '0');
  while (decimals.back() == '0')
    decimals.pop_back();
  return out + "." + decimals;
}

} // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign;
  // The magnitude of the most negative value does not fit an int64_t; unsigned arithmetic does.
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    sign = "-";
    u = ~u + 1;
  }
  if (u == 0)
    return "0s";
  if (u < 1000)
    return sign + std::to_string(u) + "ns";
  if (u < 1000'000)
    return sign + decimal(u, 3) + "µs";
  if (u < 1000'000'000)
    return sign + decimal(u, 6) + "ms";
  uint64_t seconds = u / 1000'000'000;
  uint64_t fraction = u % 1000'000'000;
  uint64_t hours = seconds / 3600;
  uint64_t minutes = seconds / 60 % 60;
  std::string out = sign;
  if (hours > 0)
    out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0)
    out += std::to_string(minutes) + "m";
  out += decimal((seconds % 60) * 1000'000'000 + fraction, 9) + "s";
  return out;
}

} // namespace platform
