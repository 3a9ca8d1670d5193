// The banner page.
#include "http_server/banner.hpp"

#include "platform/product.hpp"

namespace http_server {

void ServeBanner(ResponseWriterType& w, RequestType&) {
  // The write's result is dropped; the reply has nothing left to do if it fails.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(platform::productTitle);
}

} // namespace http_server
