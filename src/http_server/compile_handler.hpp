// The compile handler of "/compile" and its two branches.
#pragma once

#include <string>

#include "compiled_cache/cache.hpp"
#include "http_server/http_types.hpp"

namespace http_server {

// The service's one cache, shared by the sweep and every branch.
compiled_cache::CacheType& Cache();

// Works out the client's address and hands GET and POST to their branches; any other method is
// answered 405.
void HandleCompile(ResponseWriterType& w, RequestType& r, const std::string& cacheDir);

// The client's address: RemoteAddr up to its last ":".
std::string ClientIP(const std::string& remoteAddr);

// The GET branch: a result query answered from the cache.
void HandleGetCompile(ResponseWriterType& w, RequestType& r, const std::string& clientIP);

// The POST branch: a compile submission.
void HandlePostCompile(ResponseWriterType& w, RequestType& r, const std::string& cacheDir,
                       const std::string& clientIP);

} // namespace http_server
