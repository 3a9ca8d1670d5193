// The path and query of a request target, and the clean form of a URL path.
#include "http_server/url_path.hpp"

#include <cctype>

#include "platform/hex.hpp"
#include "platform/path.hpp"

namespace http_server {
namespace {

// Copies every byte except "%" unchanged, so a "+" stays a "+" here, unlike in form decoding; each
// %XX becomes the byte XX. Any escape without two valid hex digits after it fails the whole path;
// "/a%2" fails, and "/a%2Fb" gives "/a/b".
std::optional<std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // i + 2 must be a valid index; "%4" at the end has i + 2 equal to the size and fails.
    if (i + 2 >= raw.size())
      return std::nullopt;
    int hi = platform::HexDigitValue(raw[i + 1]);
    int lo = platform::HexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  return true;
}

} // namespace

std::optional<RequestTargetType> ParseRequestTarget(std::string_view target) {
  std::string_view rest = target;
  if (startsWithNoCase(rest, "http://") || startsWithNoCase(rest, "https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.front() == '?')
      return RequestTargetType{"/", std::string(rest.substr(1))};
  }
  // Anything that is not rooted, such as "*" or "host:port", is refused.
  if (rest.empty() || rest.front() != '/')
    return std::nullopt;
  RequestTargetType out;
  // The split comes before unescaping, so an escaped "%3F" stays in the path and does not start
  // the query.
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    out.RawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  auto path = unescapePath(rest);
  if (!path)
    return std::nullopt;
  out.Path = std::move(*path);
  return out;
}

std::string CleanUrlPath(std::string_view path) {
  if (path.empty())
    return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = platform::CleanPath(rooted);
  // The trailing "/" of the input is put back unless the result is the root; "a/./b/../c/" comes
  // out as "/a/c/".
  if (rooted.back() == '/' && clean != "/")
    clean += '/';
  return clean;
}

std::string EscapeUrlPath(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // Letters, digits, "-._~", the sub-delimiters, ":", "@" and "/" pass through. Every other
    // byte, "%" included, becomes "%" and two upper-case hex digits: a space becomes "%20" and "?"
    // becomes "%3F".
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

} // namespace http_server
