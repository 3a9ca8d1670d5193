// The text form of a duration with its unit, as the log shows it: 1.5s, 2m3.25s, 850.25ms.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// From one second on: hours with h (only when there are hours), minutes with m (when there are
// hours or minutes) and seconds with up to nine decimals and s; below one second: ms, µs or ns
// with the decimals needed. Trailing zeros of the decimals, and a point without decimals, are
// dropped; zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

} // namespace platform
