// The error answer: the plain-text answer of every failure, and HttpError with its log line.
#pragma once

#include <string_view>

#include "http_server/http_types.hpp"

namespace http_server {

// Sends status with the body text and a line feed, as plain text with nosniff; any
// Content-Length set before is removed. A failure to send is ignored.
void SendErrorAnswer(ResponseWriterType& w, int status, std::string_view text);

// Sends the error answer with "error: " and err, and logs prefix, " [error] ", err verbatim.
void HttpError(ResponseWriterType& w, std::string_view prefix, std::string_view err, int status);

} // namespace http_server
