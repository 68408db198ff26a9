// The panel's one outgoing HTTP client for downloads and release information.
// Every request carries the same User-Agent; redirects are followed (to http
// and https only); any final status but 200 is an error naming the host that
// was asked.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The head of a 200 answer, handed to the caller before the body.
struct HttpHead {
  long status = 0;
  long long contentLength = -1;  // -1 when the server announces none
  std::vector<std::pair<std::string, std::string>> headers;
};

// Receives the body piece by piece; returning false stops the transfer.
using HttpSink = std::function<bool(const char* data, size_t len)>;
using HttpHeadSink = std::function<void(const HttpHead&)>;

constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) WendlorPanel/1.0.0";
constexpr size_t kSmallLimit = 8u << 20;  // 8 MiB

// Sends a GET and streams a 200 answer's body into `body` (after `head`, when
// given, has seen the head). Returns "" or the error: the transport's own text,
// or "<host> answered <code reason>" for any other status. A transfer stopped
// by the sink gives "download stopped".
std::string httpGet(const std::string& url, const HttpSink& body, const HttpHeadSink& head = {});
// Reads a small answer whole: at most 8 MiB, anything beyond is cut off
// silently. Returns "" or the error of httpGet.
std::string getSmall(const std::string& url, std::string& out);

// The reason phrase of a status code ("Not Found"), "" for one it doesn't know.
std::string statusReason(long code);
// The host of a link as written in it, with its port when it names one.
std::string urlHostPort(const std::string& url);
// The client's whole-exchange time limit; tests shorten it.
void setHttpTimeoutForTest(long seconds);
