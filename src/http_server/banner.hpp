// The banner page: the answer of every path but "/compile".
#pragma once

#include "http_server/http_types.hpp"

namespace http_server {

// Answers 200 with the product's name line as UTF-8 text, whatever the method, query or body.
void ServeBanner(ResponseWriterType& w, RequestType& r);

} // namespace http_server
