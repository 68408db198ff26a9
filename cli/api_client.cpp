#include <curl/curl.h>

#include <cstdio>
#include <mutex>

#include "cli/client.h"
#include "core/instance.h"
#include "core/json.h"
#include "core/text.h"

// One libcurl handle, kept for the requests of one connect so that they share
// the connection to the panel.
struct HttpConn {
  CURL* h = nullptr;
  HttpConn() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h = curl_easy_init();
  }
  ~HttpConn() {
    if (h) curl_easy_cleanup(h);
  }
};

namespace {

constexpr long kRequestTimeoutSeconds = 300;

size_t collectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Streams an upload from an open file.
size_t readUpload(char* data, size_t size, size_t n, void* user) {
  return std::fread(data, size, n, static_cast<std::FILE*>(user));
}

// Keeps the last status line's text after the protocol word: "403 Forbidden".
size_t collectStatus(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  if (startsWith(line, "HTTP/")) {
    size_t sp = line.find(' ');
    *static_cast<std::string*>(user) = sp == std::string::npos ? "" : trimSpace(line.substr(sp + 1));
  }
  return size * n;
}

// The error of a non-200 answer: the panel's own text when it sent one.
std::string answerError(const std::string& body, const std::string& statusLine) {
  Json j;
  if (parseJsonPrefix(body, j).empty() && j.is_object()) {
    const Json* e = findKey(j, "error");
    if (e && e->is_string() && !e->get<std::string>().empty()) return e->get<std::string>();
  }
  return "panel answered " + statusLine;
}

}  // namespace

cliClient::cliClient(std::string rootFolder) : root(std::move(rootFolder)) {}
cliClient::~cliClient() = default;

bool cliClient::connect() {
  PanelAddress addr;
  if (!parsePanelAddress(savedURL(root), addr)) return false;
  token = addr.token;
  base = "http://" + addr.host;
  http_ = std::make_unique<HttpConn>();
  Json state;
  return getObject(kQuietState, state).empty();
}

std::string cliClient::call(const std::string& method, const std::string& path, const std::string* body, Json* out) {
  return perform(method, path, out, [&](void* h) {
    if (method != "POST") return;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body ? body->c_str() : "");
  });
}

std::string cliClient::postFile(const std::string& path, std::FILE* file, long long size) {
  // A pipe has no size to announce: its bytes go in chunks until it ends.
  return perform("POST", path, nullptr, [&](void* h) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size < 0 ? -1 : size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, file);
  }, size < 0 ? "Transfer-Encoding: chunked" : nullptr);
}

std::string cliClient::perform(const std::string& method, const std::string& path, Json* out,
                               const std::function<void(void* curlHandle)>& setBody, const char* extraHeader) {
  if (!http_ || !http_->h) return "no connection to Wendlor Panel";
  CURL* h = http_->h;
  curl_easy_reset(h);
  std::string url = base + "/api/" + path;
  std::string answer, status;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Exactly the token header: curl's own Accept, Content-Type and Expect are
  // switched off, and "Name;" is curl's form of a header with an empty value.
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, token.empty() ? "X-WL-Token;" : ("X-WL-Token: " + token).c_str());
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  if (extraHeader) headers = curl_slist_append(headers, extraHeader);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the panel is on this computer
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectStatus);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &status);
  setBody(h);
  if (method != "GET" && method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // A transfer that broke off after the answer's head still counts with the
  // part of the body that arrived; only a request that got no answer fails.
  if (rc != CURLE_OK && code == 0) {
    std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return method + " " + url + ": " + why;
  }
  if (code == 200) {
    if (!out) return "";
    return parseJsonPrefix(answer, *out);
  }
  return answerError(answer, status.empty() ? std::to_string(code) : status);
}

std::string cliClient::post(const std::string& path, const Json& body, Json* out) {
  std::string text = encodeJson(body);
  return call("POST", path, &text, out);
}

std::string cliClient::getObject(const std::string& path, Json& out) {
  std::string err = get(path, &out);
  if (!err.empty()) return err;
  if (!out.is_object()) return "json: cannot unmarshal " + jsonTypeName(out) + " into an object";
  return "";
}
