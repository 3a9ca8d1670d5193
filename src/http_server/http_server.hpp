// The HTTP compile service: its one object and its start.
#pragma once

#include <string>

namespace http_server {

// The service. It has no fields; the program has one instance.
class HttpServerType {
public:
  // Starts the cache sweep, registers the routes, decides whether the tools run jailed (logging
  // why not when they cannot), logs the start and serves on every interface at port until the
  // process ends. When the port cannot be listened on it logs the failure and ends the process
  // with status 1. cacheDir is read again at every submission.
  void Init(const std::string& port, const std::string& cacheDir);
};

} // namespace http_server
