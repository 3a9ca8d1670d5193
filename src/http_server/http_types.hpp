// A request and its answer under construction, as the service's handlers see them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace http_server {

// Header fields in the order set; names compared without regard to case.
class HeaderType {
public:
  void Set(std::string_view name, std::string_view value);
  // Adds a field, keeping any of the same name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of name, or none.
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields; }

private:
  std::vector<std::pair<std::string, std::string>> fields;
};

// Told of a failure to send the end of an answer that went on after its handler had returned.
using LateFailureType = std::function<void(const platform::Error&)>;

// The transport behind a request: reading its body and sending its answer. Implemented by the
// listener's connection; tests may provide their own.
class ExchangeType {
public:
  virtual ~ExchangeType() = default;
  // Reads the rest of the body, at most limit bytes. Sets tooLarge when the body is longer.
  virtual platform::Result<std::string> ReadBody(size_t limit, bool& tooLarge) = 0;
  // Sends the status line, the headers and the whole body in one go. A transport that must not
  // wait may keep what the peer does not take at once and send it after the handler has
  // returned; a failure then goes to onLateFailure, if set, instead of the result.
  virtual platform::Status Send(int status, const HeaderType& header, std::string_view body,
                                const LateFailureType& onLateFailure) = 0;
};

// One request. Method and Target are as sent; Path is the decoded path, RawQuery the text after
// "?" as sent; RemoteAddr is the peer as "host:port" (IPv6 hosts in brackets).
class RequestType {
public:
  std::string Method;
  std::string Target;
  std::string Path;
  std::string RawQuery;
  std::string RemoteAddr;
  HeaderType Header;
  std::optional<uint64_t> ContentLength;
  ExchangeType* Exchange = nullptr;

  // Reads the whole body into memory, at most limit bytes; sets tooLarge when it is longer. A
  // body can be read once; a second call returns what is left, which is nothing.
  platform::Result<std::string> ReadBody(size_t limit, bool& tooLarge) {
    return Exchange->ReadBody(limit, tooLarge);
  }
};

// The answer under construction: headers first, then the status, then the body in one Write.
// An answer whose handler wrote nothing goes out as 200 with an empty body.
class ResponseWriterType {
public:
  explicit ResponseWriterType(ExchangeType& exchange) : exchange(exchange) {}

  HeaderType& Header() { return header; }
  // Sets the status; the status and headers go out with the body at Write, or when the handler
  // returns.
  void WriteHeader(int status);
  // Sends the status, the headers and body as the whole body (Content-Length is set from it
  // unless the handler set one). A second Write fails. Returns the transport's error; a failure
  // that shows only after the handler has returned goes to onLateFailure (see ExchangeType).
  platform::Status Write(std::string_view body, const LateFailureType& onLateFailure = {});
  // Sends what has not been sent yet; called by the listener after the handler.
  platform::Status Finish();
  bool Sent() const { return sent; }
  int Status() const { return status; }

private:
  ExchangeType& exchange;
  HeaderType header;
  int status = 0;
  bool sent = false;
};

} // namespace http_server
