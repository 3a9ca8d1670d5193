// The service's start.
#include "http_server/http_server.hpp"

#include "platform/logger.hpp"

namespace http_server {

void HttpServerType::Init(const std::string& port, const std::string& cacheDir) {
  (void)cacheDir;
  platform::Logf("Starting HTTP server on port %s", port.c_str());
  platform::Fatalf("Error starting HTTP server: %s", "not built yet");
}

} // namespace http_server
