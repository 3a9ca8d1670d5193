// Fetching one support file from the controller over HTTP with libcurl.
#include "http_server/controller_fetch.hpp"

#include <chrono>
#include <curl/curl.h>
#include <memory>
#include <string_view>
#include <strings.h>

namespace http_server {
namespace {

constexpr std::chrono::milliseconds fetchTimeLimit{5000};
constexpr int maxRedirects = 10;
// The controller's files are a linker script and a header bundle; a body this large is no file
// of theirs and is refused instead of filling memory.
constexpr size_t maxBodySize = 16 << 20;
constexpr std::string_view errorBodyPrefix = "{\"error\":";

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlFreeDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// libcurl's process-wide set-up, done once before the first transfer.
CURLcode globalInit() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  return initialised;
}

// What the callbacks learn from one request of the chain of redirects.
struct HopType {
  CURL* curl = nullptr;
  long status = 0;      // the status of the answer, once its headers are complete
  std::string location; // its Location header
  std::string body;
  bool tooLarge = false;
};

std::string_view trimHeaderValue(std::string_view value) {
  size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  size_t last = value.find_last_not_of(" \t\r\n");
  return value.substr(first, last - first + 1);
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<HopType*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    hop.location.clear();
    hop.body.clear();
    return line.size();
  }
  if (trimHeaderValue(line).empty()) {
    long status = 0;
    curl_easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200)
      return line.size(); // an interim answer; the real one follows
    hop.status = status;
    // The body of any other answer than 200 is never read: stop the transfer here.
    return status == 200 ? line.size() : 0;
  }
  constexpr std::string_view locationName = "location:";
  if (line.size() >= locationName.size() &&
      strncasecmp(line.data(), locationName.data(), locationName.size()) == 0)
    hop.location = trimHeaderValue(line.substr(locationName.size()));
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<HopType*>(user);
  size_t n = size * count;
  if (hop.body.size() + n > maxBodySize) {
    hop.tooLarge = true;
    return 0;
  }
  hop.body.append(data, n);
  return n;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

platform::Result<std::string> getFileFromController(const std::string& url,
                                                    const std::string& clientIP,
                                                    const std::string& controllerPort) {
  const auto start = std::chrono::steady_clock::now();
  const std::string address =
      platform::Sprintf("http://%s:%s/%s", clientIP.c_str(), controllerPort.c_str(), url.c_str());
  auto createError = [&](std::string_view cause) {
    return platform::Fail(platform::Errorf("failed to create request for %s from %s:%s: %s",
                                           url.c_str(), clientIP.c_str(), controllerPort.c_str(),
                                           std::string(cause).c_str()));
  };
  auto fetchError = [&](std::string_view cause) {
    return platform::Fail(platform::Errorf("failed to fetch %s from %s:%s: %s", url.c_str(),
                                           clientIP.c_str(), controllerPort.c_str(),
                                           std::string(cause).c_str()));
  };
  auto readError = [&](std::string_view cause) {
    return platform::Fail(platform::Errorf("failed to read %s from %s:%s: %s", url.c_str(),
                                           clientIP.c_str(), controllerPort.c_str(),
                                           std::string(cause).c_str()));
  };

  if (CURLcode initialised = globalInit(); initialised != CURLE_OK)
    return createError(curl_easy_strerror(initialised));
  std::unique_ptr<CURLU, CurlUrlDeleter> target(curl_url());
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!target || !curl)
    return createError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (CURLUcode parsed = curl_url_set(target.get(), CURLUPART_URL, address.c_str(), 0);
      parsed != CURLUE_OK)
    return createError(curl_url_strerror(parsed));

  // libcurl leaves the default port out of Host; the controller gets the address as formed,
  // port included. Later requests of a redirect chain carry their own target's Host.
  const std::string hostLine = "Host: " + clientIP + ":" + controllerPort;
  std::unique_ptr<curl_slist, CurlListDeleter> firstHeaders(
      curl_slist_append(nullptr, hostLine.c_str()));
  if (!firstHeaders)
    return createError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));

  const std::string userAgent =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  char errorText[CURL_ERROR_SIZE];
  HopType hop;
  hop.curl = curl.get();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);

  // Redirects are followed here rather than by libcurl, so that only the first request carries
  // the Host line above, and so that only the true redirect statuses are followed.
  std::string current = address;
  for (int redirects = 0;; ++redirects) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (elapsed >= fetchTimeLimit)
      return fetchError(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>((fetchTimeLimit - elapsed).count()));
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, redirects == 0 ? firstHeaders.get() : nullptr);
    hop.status = 0;
    hop.location.clear();
    hop.body.clear();
    hop.tooLarge = false;
    errorText[0] = '\0';

    CURLcode performed = curl_easy_perform(c);
    std::string cause = hop.tooLarge ? platform::Sprintf("body larger than %zu bytes", maxBodySize)
                        : errorText[0] != 0 ? std::string(errorText)
                                            : std::string(curl_easy_strerror(performed));
    if (hop.status == 0 && performed == CURLE_OK)
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
    if (hop.status == 0)
      return fetchError(cause);

    if (isRedirect(hop.status) && !hop.location.empty()) {
      if (redirects == maxRedirects)
        return fetchError(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
      CURLUcode resolved = curl_url_set(target.get(), CURLUPART_URL, hop.location.c_str(),
                                        CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      if (resolved != CURLUE_OK)
        return fetchError(curl_url_strerror(resolved));
      char* next = nullptr;
      resolved = curl_url_get(target.get(), CURLUPART_URL, &next, 0);
      std::unique_ptr<char, CurlFreeDeleter> nextOwner(next);
      if (resolved != CURLUE_OK)
        return fetchError(curl_url_strerror(resolved));
      current = next;
      continue;
    }
    if (hop.status != 200)
      return platform::Fail(platform::Errorf("non-OK status %ld when fetching %s from %s:%s",
                                             hop.status, url.c_str(), clientIP.c_str(),
                                             controllerPort.c_str()));
    if (performed != CURLE_OK)
      return readError(cause);
    if (hop.body.starts_with(errorBodyPrefix))
      return platform::Fail(platform::Error{std::move(hop.body)});
    return std::move(hop.body);
  }
}

} // namespace http_server
