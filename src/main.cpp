// Start-up: reads -port and -cache-dir and runs the HTTP compile service.
#include <cstring>
#include <string>

#include "http_server/http_server.hpp"

int main(int argc, char** argv) {
  std::string port = "8089";
  std::string cacheDir = "cache";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-port") == 0)
      port = argv[i + 1];
    else if (std::strcmp(argv[i], "-cache-dir") == 0)
      cacheDir = argv[i + 1];
  }
  http_server::HttpServerType httpServer;
  httpServer.Init(port, cacheDir);
  return 0;
}
