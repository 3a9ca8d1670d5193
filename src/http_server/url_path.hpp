// The path and query of a request target, and the clean form of a URL path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http_server {

struct RequestTargetType {
  std::string Path;     // percent-decoded
  std::string RawQuery; // as sent, without the "?"
};

// Splits an origin-form ("/a/b?q") or absolute-form ("http://host/a?q") target. Fails for any
// other form and for a path with a malformed %XX escape.
std::optional<RequestTargetType> ParseRequestTarget(std::string_view target);

// The clean form of a decoded path: rooted, no empty, "." or ".." segments; a trailing "/" is
// kept. A path equal to its clean form is clean.
std::string CleanUrlPath(std::string_view path);

// Percent-encodes the bytes of a decoded path that may not stand in a URL path.
std::string EscapeUrlPath(std::string_view path);

} // namespace http_server
