// Lexical path cleaning and joining.
#include "platform/path.hpp"

#include <vector>

namespace platform {

std::string CleanPath(std::string_view path) {
  if (path.empty())
    return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // Runs until pos passes the size so the last element is read too; a trailing slash yields an
  // empty element that is skipped.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos)
      slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      // A ".." cancels the element before it and is dropped at the root, but in a relative path it
      // is kept, so "../a/../.." cleans to "../..".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0)
      out += '/';
    out += parts[i];
  }
  if (out.empty())
    return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty())
    return "";
  if (a.empty())
    return CleanPath(b);
  if (b.empty())
    return CleanPath(a);
  // Joining "/a" and "../b" gives "/a/../b", which cleans to "/b".
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

} // namespace platform
