// Small HTTP clients for tests.
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {
namespace {

// Sends test requests two ways: HttpRequest drives one libcurl easy handle per call, with
// appendBody gathering the body into the answer and collectHeader splitting header lines into name
// and value pairs, while ConnectTo, ReceiveUntil and RawExchange move plain bytes over an IPv4 TCP
// socket. HttpGet and HttpPost only fill an HttpRequestType and hand it on. Libcurl's global setup
// runs on the first request, behind a once flag, so concurrent first calls set it up only once.
// Each callback returns the full byte count it was given, since libcurl counts a shorter return as
// an error and stops the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Libcurl calls this once per header line, CR LF included, and also for each status line. A status
// line empties Headers, so only the final answer's headers remain: after a 302 is followed to a
// 200, only the 200's headers are kept. Lines without a colon, such as the blank line that ends
// the head, are skipped.
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<HttpAnswerType*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    answer->Headers.clear(); // a new answer (after a redirect or 100) starts
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos)
    return size * count;
  std::string name = line.substr(0, colon);
  std::string value = line.substr(colon + 1);
  // Leading spaces and tabs and trailing CR and LF are removed, so "Content-Type: text/plain\r\n"
  // gives the name "Content-Type" and the value "text/plain". The name keeps its case.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
    value.pop_back();
  answer->Headers.emplace_back(name, value);
  return size * count;
}

} // namespace

// Scans in arrival order, so the first of several headers with the same name wins;
// "content-length" matches "Content-Length".
std::string HttpAnswerType::Header(const std::string& name) const {
  for (const auto& [n, v] : Headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0)
      return v;
  return "";
}

bool HttpAnswerType::HasHeader(const std::string& name) const {
  for (const auto& [n, v] : Headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0)
      return true;
  return false;
}

HttpAnswerType HttpRequest(const HttpRequestType& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  HttpAnswerType answer;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    answer.Error = "curl_easy_init failed";
    return answer;
  }
  // Zeroed first, so an empty buffer after a failure can be told apart below.
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  // Proxy settings from the environment are ignored for every host, so requests go straight to the
  // test servers.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.TimeoutSeconds);
  // Keeps libcurl from using signals for its timeouts, as is needed when several threads run
  // transfers.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.Body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.FollowRedirects ? 1L : 0L);
  if (!request.LocalAddress.empty())
    curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + request.LocalAddress).c_str());
  struct curl_slist* headers = nullptr;
  // An empty "Expect:" keeps libcurl from sending "Expect: 100-continue" before a body and then
  // waiting for an interim answer.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // HEAD reads no body. POST passes an explicit size, so bodies with zero bytes go out whole.
  // Other methods are sent as a custom verb, with a body only when one is given.
  if (request.Method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.Method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  } else {
    if (request.Method != "GET")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    if (!request.Body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.Body.size()));
    }
  }
  CURLcode code = curl_easy_perform(curl);
  // The error buffer's detailed text is preferred over the generic text for the code. The status
  // is still read and stays 0 when no status line arrived.
  if (code != CURLE_OK)
    answer.Error = errorBuffer[0] != 0 ? errorBuffer : curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.Status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

HttpAnswerType HttpGet(const std::string& url, const std::string& localAddress) {
  HttpRequestType request;
  request.Url = url;
  request.LocalAddress = localAddress;
  return HttpRequest(request);
}

HttpAnswerType HttpPost(const std::string& url, const std::string& body,
                        const std::string& localAddress) {
  HttpRequestType request;
  request.Method = "POST";
  request.Url = url;
  request.Body = body;
  request.LocalAddress = localAddress;
  return HttpRequest(request);
}

// Returns -1 when socket or connect fails. The host is read as an IPv4 dotted address only.
int ConnectTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReceiveUntil(int fd, int timeoutMs,
                         const std::function<bool(const std::string&)>& done) {
  std::string received;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Each poll waits up to timeoutMs afresh, so the limit counts from the last data, not from the
    // start. A timeout, a poll error, a peer close (recv returns 0) or a recv error ends the loop.
    if (::poll(&p, 1, timeoutMs) <= 0)
      break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    received.append(buf, static_cast<size_t>(n));
    // done sees everything received so far; a test for "\r\n\r\n", for example, stops once a whole
    // head has come even if the peer keeps the connection open.
    if (done && done(received))
      break;
  }
  return received;
}

std::string RawExchange(const std::string& host, int port, const std::string& bytes,
                        int timeoutMs) {
  int fd = ConnectTo(host, port);
  if (fd < 0)
    return "";
  size_t sent = 0;
  // send may take fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE, and a failed send stops sending but what came back is still
  // read.
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += static_cast<size_t>(n);
  }
  std::string received = ReceiveUntil(fd, timeoutMs);
  ::close(fd);
  return received;
}

} // namespace test_support
