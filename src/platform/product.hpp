// The product's name line, shown as the window title and as the service's banner page.
#pragma once

namespace platform {

inline constexpr const char* productTitle =
    "Zelvarion | Утилита для компиляции сценариев на языке C | v0.1";

} // namespace platform
