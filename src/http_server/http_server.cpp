// The service's start: the cache sweep, the routes and the listener on every interface.
#include "http_server/http_server.hpp"

#include <thread>

#include "compiler/toolchain.hpp"
#include "http_server/compile_handler.hpp"
#include "http_server/listener.hpp"
#include "platform/logger.hpp"

namespace http_server {

void HttpServerType::Init(const std::string& port, const std::string& cacheDir) {
  std::thread([] { Cache().Cleanup(); }).detach();
  // The listener lives until the process ends; nothing stops the service.
  static ListenerType listener;
  RegisterRoutes(listener, cacheDir);
  // Whether the tools can be jailed is decided before the first submission, and a service that
  // must run them unjailed says so in its log.
  compiler::PrepareToolchainJail();
  platform::Logf("Starting HTTP server on port %s", port.c_str());
  auto started = listener.Start("0.0.0.0", port);
  if (!started)
    platform::Fatalf("Error starting HTTP server: %s", started.error().Text.c_str());
  platform::Error failure = listener.Wait();
  platform::Fatalf("Error starting HTTP server: %s", failure.Text.c_str());
}

} // namespace http_server
