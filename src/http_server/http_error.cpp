// The error answer and HttpError.
#include "http_server/http_error.hpp"

#include <string>

#include "platform/logger.hpp"

namespace http_server {

// Every call sends its status line and plain-text body through the writer's single Write.
void SendErrorAnswer(ResponseWriterType& w, int status, std::string_view text) {
  // Write sets Content-Length from the body only when none is set, so a length left by the handler
  // would not match this body.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void HttpError(ResponseWriterType& w, std::string_view prefix, std::string_view err, int status) {
  std::string text = "error: ";
  text += err;
  SendErrorAnswer(w, status, text);
  // Callers pass the client's IP as prefix, so the log line names who got the error.
  std::string message(prefix);
  message += " [error] ";
  message += err;
  platform::Log(message);
}

} // namespace http_server
