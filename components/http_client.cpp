/*
 * Wraps libcurl for GET requests. One process-wide share handle lets every request reuse
 * connections, name lookups and TLS sessions, while each httpGet call builds its own easy handle
 * and a Transfer record that the two callbacks fill. onHeader keeps the headers and reason of the
 * latest answer; onBody checks the final status on its first call, passes the head and then each
 * piece to the caller's sinks, and aborts on a bad status or a refusing sink. httpGet turns the
 * Transfer's flags into the returned error text, and getSmall builds a capped in-memory read on
 * top of it.
 */
#include "components/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/text.h"

namespace {

// Read once when each request is set up, so a change affects only later requests; atomic because
// it can be set while other threads start requests.
std::atomic<long> timeoutSeconds{30 * 60};

// The process-wide state behind every request: one share handle, so that
// connections, name lookups and TLS sessions are reused between requests from
// any thread.
struct SharedClient {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so the name-lookup, TLS-session
  // and connection locks never block one another.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  SharedClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedClient::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedClient::unlock);
    // The static lock callbacks get this object back through CURLSHOPT_USERDATA, which is how they
    // reach the mutex array.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<SharedClient*>(p)->locks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) { static_cast<SharedClient*>(p)->locks[d].unlock(); }
};

SharedClient& client() {
  // Never deleted, so the share handle is not torn down at exit while another thread may still be
  // running a request.
  static SharedClient* c = new SharedClient();  // lives until the process ends
  return *c;
}

// What one transfer collects while curl runs it.
struct Transfer {
  CURL* h = nullptr;
  const HttpSink* body = nullptr;
  const HttpHeadSink* headSink = nullptr;
  HttpHead head;
  std::string reason;  // of the latest status line
  bool headSent = false;
  // Set when the final status isn't 200; the body is then not read.
  bool failedStatus = false;
  bool stoppedBySink = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (startsWith(line, "HTTP/")) {
    // A new answer (after a redirect or a 100 Continue) starts afresh.
    t->head = HttpHead{};
    t->reason.clear();
    auto parts = split(line, " ");
    // A status line such as "HTTP/1.1 404 Not Found" has at least three parts and keeps "Not
    // Found" as the reason; a line with only the code leaves the reason empty, and httpGet then
    // falls back to statusReason.
    if (parts.size() >= 3) {
      std::vector<std::string> rest(parts.begin() + 2, parts.end());
      t->reason = trimSpace(join(rest, " "));
    }
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    // Headers keep their order and any duplicates, name and value trimmed; a line without a colon,
    // such as the blank line that ends the head, is ignored.
    t->head.headers.emplace_back(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  }
  // Returning the full size tells curl the header was consumed; any other value aborts the
  // transfer.
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  // The first body piece is the point where the final status is known, after any redirects, so the
  // status check and the head sink run here exactly once.
  if (!t->headSent) {
    t->headSent = true;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &t->head.status);
    if (t->head.status != 200) {
      t->failedStatus = true;
      // Returning 0 makes curl_easy_perform fail with a write error; httpGet reports the status
      // instead of that error.
      return 0;  // the body of a failed answer is not read
    }
    curl_off_t len = -1;
    curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    t->head.contentLength = len;
    // The head sink is optional and is called only when set.
    if (*t->headSink) (*t->headSink)(t->head);
  }
  // A false from the caller's sink aborts the transfer the same way; the separate flag lets
  // httpGet tell this apart from a bad status.
  if (!(*t->body)(data, size * n)) {
    t->stoppedBySink = true;
    return 0;
  }
  return size * n;
}

}  // namespace

std::string statusReason(long code) {
  static const std::map<long, const char*> reasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = reasons.find(code);
  // Unknown codes give "", and httpGet then shows the bare number.
  return it == reasons.end() ? "" : it->second;
}

std::string urlHostPort(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) out = host;
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) out += std::string(":") + port;
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

void setHttpTimeoutForTest(long seconds) { timeoutSeconds = seconds; }

// Each call uses its own easy handle and frees it before returning, so calls from different
// threads share only the share handle.
std::string httpGet(const std::string& url, const HttpSink& body, const HttpHeadSink& head) {
  SharedClient& c = client();
  CURL* h = curl_easy_init();
  if (!h) return "the HTTP client couldn't be set up";
  Transfer t;
  t.h = h;
  t.body = &body;
  t.headSink = &head;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, c.share);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Redirects are limited to ten hops and to http and https, so a redirect can't move the request
  // to another protocol.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The limit covers the whole exchange including the body, so a large download must finish within
  // it; CURLOPT_NOSIGNAL keeps curl's timeouts from using signals, which matters when several
  // threads run requests.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds.load());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK && !t.headSent) {
    // An answer with an empty body never reaches the body callback.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.head.status);
    if (t.head.status == 200) {
      t.head.contentLength = 0;
      if (head) head(t.head);
    } else {
      t.failedStatus = true;
    }
  }
  curl_easy_cleanup(h);
  // A failed status is reported ahead of the curl error it caused, so the caller sees "host
  // answered 404 Not Found" rather than a write-error text.
  if (t.failedStatus) {
    std::string reason = t.reason.empty() ? statusReason(t.head.status) : t.reason;
    std::string status = std::to_string(t.head.status) + (reason.empty() ? "" : " " + reason);
    return urlHostPort(url) + " answered " + status;
  }
  // Checked before rc for the same reason: a stop by the sink also shows up as a curl write error.
  if (t.stoppedBySink) return "download stopped";
  // curl's detailed error buffer is preferred; the generic text for the code is used only when the
  // buffer stayed empty.
  if (rc != CURLE_OK) return errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  return "";
}

std::string getSmall(const std::string& url, std::string& out) {
  out.clear();
  bool full = false;
  std::string err = httpGet(url, [&](const char* d, size_t n) {
    // Appends at most the room left below kSmallLimit and stops the transfer once the limit is
    // reached, so out never grows past 8 MiB.
    size_t room = kSmallLimit - out.size();
    out.append(d, std::min(n, room));
    if (out.size() >= kSmallLimit) {
      full = true;
      return false;
    }
    return true;
  });
  // Reaching the limit is not an error: the cut-off body is kept and "" returned. Any other stop
  // or failure is passed on, with out holding whatever had arrived.
  if (full && err == "download stopped") return "";
  return err;
}
