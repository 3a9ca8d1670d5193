// The GET branch of "/compile": a result query answered from the cache alone.
#include "http_server/compile_handler.hpp"
#include "http_server/http_error.hpp"
#include "http_server/request_params.hpp"
#include "http_server/result_delivery.hpp"

namespace http_server {

void HandleGetCompile(ResponseWriterType& w, RequestType& r, const std::string& clientIP) {
  auto data = parseGetCompile(r);
  if (!data) {
    HttpError(w, clientIP, data.error().Text, 400);
    return;
  }
  handleGetCompileScript(w, *data, clientIP);
}

void handleGetCompileScript(ResponseWriterType& w, const getCompileData& data,
                            const std::string& clientIP) {
  std::string key = cacheKey(data.IdCpu, data.ScriptCode);
  compiled_cache::LoadResult entry = Cache().Load(key);
  if (!entry.Found) {
    HttpError(w, clientIP, "not found " + key, 404);
    return;
  }
  // Whatever job the key holds is delivered, whichever source it was built from.
  sendDataFromCache(w, entry.Status, entry.Data, entry.Err);
}

} // namespace http_server
