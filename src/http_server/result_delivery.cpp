// Result retrieval: the cache key of a job and the answers made from a cache entry.
#include "http_server/result_delivery.hpp"

#include <string_view>

#include "platform/hex.hpp"
#include "platform/logger.hpp"

namespace http_server {
namespace {

std::string_view bytesOf(const compiled_cache::SharedBytes& bytes) {
  return bytes ? std::string_view(*bytes) : std::string_view{};
}

// The answer is already under way when its body fails to go out, so all that is left is the log
// line; it carries no client address, only the transport's own text. A large body may finish
// going out after the handler has returned, and its failure is logged then.
void writeBody(ResponseWriterType& w, std::string_view body) {
  auto logFailure = [](const platform::Error& failure) {
    std::string message = " [error] ";
    message += failure.Text;
    platform::Log(message);
  };
  if (platform::Status sent = w.Write(body, logFailure); !sent)
    logFailure(sent.error());
}

} // namespace

std::string cacheKey(const std::array<uint8_t, 12>& idCpu, uint16_t scriptCode) {
  return platform::HexEncode(idCpu) + ":" + std::to_string(scriptCode);
}

void sendDataFromCache(ResponseWriterType& w, int status,
                       const compiled_cache::SharedBytes& binData,
                       const compiled_cache::SharedBytes& errStr) {
  switch (status) {
  case compiled_cache::COMPILE_STATUS_PROCESS:
    // The empty body goes out with the status when the handler returns.
    w.WriteHeader(202);
    break;
  case compiled_cache::COMPILE_STATUS_OK: {
    std::string_view image = bytesOf(binData);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(image.size()));
    w.WriteHeader(200);
    writeBody(w, image);
    break;
  }
  case compiled_cache::COMPILE_STATUS_ERR:
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(205);
    writeBody(w, bytesOf(errStr));
    break;
  default:
    break;
  }
}

} // namespace http_server
