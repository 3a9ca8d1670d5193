// Header fields and the answer under construction.
#include "http_server/http_types.hpp"

#include <strings.h>

namespace http_server {
namespace {

// Checking the sizes first lets strncasecmp compare exactly that many bytes of views that need not
// end in NUL; "content-length" matches "Content-Length".
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

// Removing every field of that name, in any case, leaves one field, and it moves to the end of the
// order.
void HeaderType::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields.emplace_back(std::string(name), std::string(value));
}

void HeaderType::Add(std::string_view name, std::string_view value) {
  fields.emplace_back(std::string(name), std::string(value));
}

void HeaderType::Del(std::string_view name) {
  std::erase_if(fields, [&](const auto& field) { return sameName(field.first, name); });
}

std::optional<std::string> HeaderType::Get(std::string_view name) const {
  for (const auto& field : fields)
    if (sameName(field.first, name))
      return field.second;
  return std::nullopt;
}

// Only the first status before sending counts; a later WriteHeader, or one after Write, is
// ignored.
void ResponseWriterType::WriteHeader(int code) {
  if (!sent && status == 0)
    status = code;
}

platform::Status ResponseWriterType::Write(std::string_view body,
                                           const LateFailureType& onLateFailure) {
  if (sent)
    return platform::Fail(platform::Error{"answer already sent"});
  sent = true;
  // Zero means no status was set, so an answer without WriteHeader goes out as 200.
  if (status == 0)
    status = 200;
  if (!header.Get("Content-Length"))
    header.Set("Content-Length", std::to_string(body.size()));
  return exchange.Send(status, header, body, onLateFailure);
}

// After a Write this does nothing; otherwise the headers go out with an empty body and
// Content-Length 0.
platform::Status ResponseWriterType::Finish() {
  if (sent)
    return {};
  return Write({});
}

} // namespace http_server
