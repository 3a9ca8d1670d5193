// Fetching one support file from the controller's own HTTP file service.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace http_server {

// GETs http://clientIP:controllerPort/url once, within 5 seconds in all, and returns the whole
// body of a 200 answer. Fails with the text for a request that cannot be made, no answer, a
// status other than 200, or a body that cannot be read; a 200 body that begins with {"error":
// is itself the error's text. clientIP holds an IPv6 address in brackets.
platform::Result<std::string> getFileFromController(const std::string& url,
                                                    const std::string& clientIP,
                                                    const std::string& controllerPort);

} // namespace http_server
