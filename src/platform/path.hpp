// Lexical path handling with "/" as the separator: cleaning and joining, without touching disk.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The shortest lexically equal path: repeated separators folded, "." elements removed, ".."
// elements resolved against the element before them (and dropped at the root), no trailing
// separator except for the root itself. An empty path becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);

} // namespace platform
