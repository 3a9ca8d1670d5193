// The GET branch of "/compile" (not built yet).
#include "http_server/compile_handler.hpp"
#include "http_server/http_error.hpp"

namespace http_server {

void HandleGetCompile(ResponseWriterType& w, RequestType&, const std::string& clientIP) {
  HttpError(w, clientIP, "not implemented", 501);
}

} // namespace http_server
