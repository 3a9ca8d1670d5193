// Result retrieval: the cache key of a job and the answers made from a cache entry.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "compiled_cache/cache.hpp"
#include "http_server/http_types.hpp"
#include "http_server/request_params.hpp"

namespace http_server {

// The key under which the cache holds a job: the 12 bytes as 24 lower-case hexadecimal digits,
// ":", the script code in decimal (0102030405060708090a0b0c:17).
std::string cacheKey(const std::array<uint8_t, 12>& idCpu, uint16_t scriptCode);

// Answers from a cache entry: 202 with an empty body while the job runs, 200 with the image as
// application/octet-stream, 205 with the diagnostics as text/plain. A failure to send the body is
// logged as " [error] " and the transport's text. The bytes are sent as they are, not copied.
void sendDataFromCache(ResponseWriterType& w, int status,
                       const compiled_cache::SharedBytes& binData,
                       const compiled_cache::SharedBytes& errStr);

// Answers a result query from the cache; a key the cache does not hold is answered 404 with
// "not found " and the key, logged under clientIP.
void handleGetCompileScript(ResponseWriterType& w, const getCompileData& data,
                            const std::string& clientIP);

} // namespace http_server
