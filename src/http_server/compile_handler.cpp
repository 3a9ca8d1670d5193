// The compile handler of "/compile": client address and the switch on the method.
#include "http_server/compile_handler.hpp"

#include "http_server/http_error.hpp"

namespace http_server {

// Never destroyed: detached compile jobs and the sweep may still use it while the process ends.
compiled_cache::CacheType& Cache() {
  static compiled_cache::CacheType& cache = *new compiled_cache::CacheType;
  return cache;
}

std::string ClientIP(const std::string& remoteAddr) {
  size_t colon = remoteAddr.rfind(':');
  if (colon == std::string::npos)
    return remoteAddr;
  return remoteAddr.substr(0, colon);
}

void HandleCompile(ResponseWriterType& w, RequestType& r, const std::string& cacheDir) {
  std::string clientIP = ClientIP(r.RemoteAddr);
  if (r.Method == "GET")
    HandleGetCompile(w, r, clientIP);
  else if (r.Method == "POST")
    HandlePostCompile(w, r, cacheDir, clientIP);
  else
    SendErrorAnswer(w, 405, "method not allowed");
}

} // namespace http_server
