#include "core/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/api.h"
#include "core/app.h"
#include "core/embedded.h"
#include "core/routes.h"
#include "core/text.h"

namespace {

// Every connection gets a thread of its own, so slow requests never starve others.
struct ThreadPerConnection : httplib::TaskQueue {
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

constexpr int kIdleWaitMs = 5000;  // a kept-alive connection with no next request
constexpr int kIoWaitMs = 5000;    // a request or answer that stalls halfway
constexpr size_t kKeepAliveMax = 1000;
constexpr int kLingerMs = 1000;                 // reading on after a refusal, at most
constexpr size_t kLingerBytes = 1024 * 1024;
// Chunked framing around a body at the cap; anything past it is not a request
// this server will ever take, whatever the library is reading at that moment.
constexpr size_t kBodyFramingSlack = 1024 * 1024;

const char* const k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
    "request header block too large\n";

// One accepted connection as the HTTP library reads it. The library keeps a
// header block whole in memory however long it grows, so this stream counts
// what it hands over until the blank line that ends the headers: past the
// bounds it answers 431 itself and fails every further read and write. After
// the headers it lets through no more than a body at the cap with its chunk
// framing; the handlers answer 413 well before that.
struct BoundedConn : httplib::Stream {
  int fd;
  char buf[16384];
  size_t at = 0, have = 0;
  bool inHeader = true;
  size_t headerBytes = 0, headerLines = 0, lineLen = 0, bodyBytes = 0;
  bool refused = false;     // a bound was passed; the connection is done
  bool closeAfter = false;  // the handler wants this answer to be the last
  size_t bodyCap = kMaxRequestBody;  // raised for an authorised upload

  explicit BoundedConn(int f) : fd(f) {}

  void beginRequest() {
    inHeader = true;
    bodyCap = kMaxRequestBody;
    headerBytes = headerLines = lineLen = bodyBytes = 0;
  }

  bool waitFor(short events, int ms) const {
    pollfd p{fd, events, 0};
    while (true) {
      int rc = poll(&p, 1, ms);
      if (rc > 0) return (p.revents & (events | POLLHUP)) != 0;
      if (rc == 0 || errno != EINTR) return false;
    }
  }
  bool waitNextRequest() { return at < have || waitFor(POLLIN, kIdleWaitMs); }

  bool is_readable() const override { return at < have || waitFor(POLLIN, kIoWaitMs); }
  bool is_writable() const override { return !refused && waitFor(POLLOUT, kIoWaitMs); }

  // Ends the connection; a header block past its bounds is answered first.
  void refuse() {
    refused = true;
    if (inHeader) send(fd, k431, strlen(k431), MSG_NOSIGNAL);
  }

  // How many of the buffered bytes (at most `want`) may go to the library now.
  size_t admit(size_t want) {
    if (!inHeader) {
      if (bodyBytes + want > bodyCap + kBodyFramingSlack) return 0;
      bodyBytes += want;
      return want;
    }
    size_t n = 0;
    while (n < want && inHeader) {
      char c = buf[at + n++];
      if (++headerBytes > kMaxHeaderBytes) return 0;
      if (c == '\r') continue;
      if (c != '\n') {
        lineLen++;
        continue;
      }
      if (++headerLines > kMaxHeaderLines + 2) return 0;  // the request line, the headers, the blank line
      if (lineLen == 0 && headerLines > 1) inHeader = false;
      lineLen = 0;
    }
    return n;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (refused) return -1;
    if (at == have) {
      if (!is_readable()) return -1;
      ssize_t got;
      do got = recv(fd, buf, sizeof buf, 0);
      while (got < 0 && errno == EINTR);
      if (got <= 0) return -1;
      at = 0;
      have = size_t(got);
    }
    size_t n = admit(std::min(size, have - at));
    if (n == 0) {
      refuse();
      return -1;
    }
    memcpy(ptr, buf + at, n);
    at += n;
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (refused) return -1;
    size_t off = 0;
    while (off < size) {
      ssize_t n = send(fd, ptr + off, size - off, MSG_NOSIGNAL);
      if (n > 0) off += size_t(n);
      else if (n < 0 && errno == EINTR) continue;
      else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, kIoWaitMs)) continue;
      else return -1;
    }
    return ssize_t(size);
  }

  static void ipAndPort(const sockaddr_storage& ss, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ipAndPort(ss, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ipAndPort(ss, ip, port);
  }
  socket_t socket() const override { return fd; }

  // After a refusal the client is most likely still sending: closing with its
  // bytes unread would reset the connection and could destroy the answer on
  // its way. Reads on for a moment, within bounds, so the answer arrives.
  // Past the read budget it only waits, within the same time, until the
  // client's side has acknowledged the whole answer.
  void lingerBeforeClose() {
    shutdown(fd, SHUT_WR);
    size_t budget = kLingerBytes;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
    auto msLeft = [until] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    };
    while (budget > 0) {
      if (msLeft() <= 0 || !waitFor(POLLIN, int(msLeft()))) return;
      ssize_t got = recv(fd, buf, std::min(sizeof buf, budget), 0);
      if (got <= 0) return;
      budget -= size_t(got);
    }
    while (!answerAcknowledged() && msLeft() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Nothing written (the closing FIN included) waits for the client's acknowledgement.
  bool answerAcknowledged() const {
    int unacked = 0;
    return ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked == 0;
  }
};

// The connection the current thread serves, so a handler can end it after its answer.
thread_local BoundedConn* currentConn = nullptr;

// The library's server with its connection loop replaced by one over BoundedConn.
struct BoundedServer : httplib::Server {
  bool process_and_close_socket(socket_t sock) override {
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    // The page polls over one kept-alive connection: an answer written in two
    // pieces must not wait for the client's delayed acknowledgement.
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    BoundedConn conn(sock);
    currentConn = &conn;
    bool ret = false;
    for (size_t left = kKeepAliveMax; left > 0 && svr_sock_ != INVALID_SOCKET; left--) {
      if (!conn.waitNextRequest()) break;
      conn.beginRequest();
      bool closed = false;
      ret = process_request(conn, left == 1, closed, nullptr);
      if (!ret || closed || conn.refused || conn.closeAfter) break;
    }
    currentConn = nullptr;
    if (conn.refused || conn.closeAfter) conn.lingerBeforeClose();
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ret;
  }
};

void plain(httplib::Response& res, int status, const std::string& msg) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(msg + "\n", "text/plain; charset=utf-8");
}

// A body past kMaxRequestBody: answered 413 and the connection closed, the
// rest of the body never read.
void refuseBody(httplib::Response& res) {
  plain(res, 413, "request body too large");
  res.set_header("Connection", "close");
  if (currentConn) currentConn->closeAfter = true;
}

// Imports stream their body to a program; only a caller with the token may
// send more than the cap of ordinary requests.
size_t bodyCapFor(App& a, const Request& r, bool withBody) {
  bool upload = withBody && startsWith(r.path, "/api/") && isUploadPath(apiPathParts(r.path)) && apiCheck(a, r);
  return upload ? kMaxUploadBody : kMaxRequestBody;
}

bool declaredTooLarge(const httplib::Request& req, size_t cap) {
  if (!req.has_header("Content-Length")) return false;
  const std::string& v = req.get_header_value("Content-Length");
  char* end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(v.c_str(), &end, 10);
  return errno == ERANGE || n > cap;
}

Request toRequest(const httplib::Request& req, const httplib::ContentReader* reader, bool* tooLarge,
                  const size_t* cap) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  size_t q = req.target.find('?');
  r.rawQuery = q == std::string::npos ? "" : req.target.substr(q + 1);
  // httplib keeps parameters in a multimap; rebuild the sent order from the raw query.
  if (!r.rawQuery.empty()) {
    for (auto& pair : split(r.rawQuery, "&")) {
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      std::string k = eq == std::string::npos ? pair : pair.substr(0, eq);
      std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
      r.params.emplace_back(httplib::detail::decode_url(k, true), httplib::detail::decode_url(v, true));
    }
  }
  for (auto& h : req.headers) r.headers.emplace_back(h.first, h.second);
  // HTTP/1.1: without a length or chunked coding a request has no body; the
  // library would otherwise wait for the client to close the connection.
  bool hasBody = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  if (reader && hasBody) {
    const httplib::ContentReader* rd = reader;
    r.reader = [rd, tooLarge, cap](const BodySink& sink) {
      size_t total = 0;
      return (*rd)([&sink, &total, tooLarge, cap](const char* data, size_t len) {
        total += len;
        if (total > *cap) {
          *tooLarge = true;
          return false;
        }
        return sink(data, len);
      });
    };
  }
  return r;
}

// An API answer ends with a line feed. It is moved into place: the library's
// set_content takes its text by reference and copies it, and an answer may
// be a large message.
void setJsonBody(httplib::Response& res, std::string&& text) {
  text += '\n';
  res.body = std::move(text);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json");
}

void answerAPI(App& a, const Request& r, httplib::Response& res) {
  ApiResult result = handleAPI(a, r);
  res.status = result.failed ? 400 : 200;
  res.set_header("Cache-Control", "no-store");
  if (!result.failed && !result.encoded.empty()) return setJsonBody(res, std::move(result.encoded));
  Json body = result.failed ? Json{{"error", result.error}} : std::move(result.value);
  setJsonBody(res, encodeJsonReleasing(std::move(body)));
}

void handle(App& a, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  bool tooLarge = false;
  size_t cap = kMaxRequestBody;
  Request r = toRequest(req, reader, &tooLarge, &cap);
  const std::string& p = r.path;
  cap = bodyCapFor(a, r, reader != nullptr);
  if (currentConn) currentConn->bodyCap = cap;
  if (reader && declaredTooLarge(req, cap)) {
    refuseBody(res);
    return;
  }
  if (p == "/api" || p == "/pg") {
    std::string loc = p + "/" + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
    res.status = 301;
    res.set_header("Location", loc);
    res.set_content("<a href=\"" + loc + "\">Moved Permanently</a>.\n", "text/html; charset=utf-8");
  } else if (startsWith(p, "/api/")) {
    if (!apiCheck(a, r)) plain(res, 403, "forbidden");
    else answerAPI(a, r, res);
  } else if (startsWith(p, "/pg/")) {
    if (!pageCheck(a, r)) {
      plain(res, 403, "Open PostgreSQL Manager from Wendlor Panel (the Manager button on PostgreSQL).");
    } else {
      res.set_header("Cache-Control", "no-store");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_content(std::string(embeddedPGPage()), "text/html; charset=utf-8");
    }
  } else if (p == "/pg-download") {
    if (!pageCheck(a, r)) {
      plain(res, 403, "forbidden");
    } else {
      RawAnswer out;
      servePGDownload(a, r, out);
      res.status = out.status;
      for (auto& h : out.headers) res.set_header(h.first, h.second);
      res.set_content(out.body, out.contentType);
    }
  } else if (p == "/qrcode.js") {
    res.set_content(std::string(embeddedQRCodeScript()), "text/javascript");
  } else if (p == "/") {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(embeddedPanelPage()), "text/html; charset=utf-8");
  } else {
    plain(res, 404, "404 page not found");
  }
  // A body the handler left unread is drained so the connection stays usable.
  if (r.reader && !r.bodyConsumed() && !tooLarge) {
    int status = res.status;
    r.readBody([](const char*, size_t) { return true; });
    res.status = status;
  }
  if (tooLarge) refuseBody(res);
}

// A client that asks before sending its body ("Expect: 100-continue") hears
// at once whether the body is too large: a refusal goes out in place of the
// "100 Continue", so the client never starts sending what will not be read.
int answerExpectContinue(App& a, const httplib::Request& req, httplib::Response& res) {
  bool withBody = req.method != "GET" && req.method != "OPTIONS";
  Request r = toRequest(req, nullptr, nullptr, nullptr);
  if (!declaredTooLarge(req, bodyCapFor(a, r, withBody))) return 100;
  refuseBody(res);
  return res.status;
}

}  // namespace

bool sameSecret(const std::string& presented, const std::string& expected) {
  // The length of the token is no secret: every run's token has the same one.
  return !expected.empty() && presented.size() == expected.size() &&
         CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

bool pageCheck(const App& a, const Request& r) {
  return !a.panelAddr.empty() && r.header("Host") == a.panelAddr && sameSecret(r.query("t"), a.token);
}

bool apiCheck(const App& a, const Request& r) {
  return !a.panelAddr.empty() && r.header("Host") == a.panelAddr && sameSecret(r.header("X-WL-Token"), a.token);
}

std::string serve(App& a, std::string& err) {
  // A client that hangs up mid-answer must not end the panel.
  signal(SIGPIPE, SIG_IGN);
  auto* svr = new BoundedServer();  // lives until the process ends
  svr->new_task_queue = [] { return new ThreadPerConnection(); };
  svr->set_keep_alive_max_count(kKeepAliveMax);
  svr->set_payload_max_length(kMaxUploadBody);
  svr->set_tcp_nodelay(true);
  App* app = &a;
  auto plainHandler = [app](const httplib::Request& req, httplib::Response& res) { handle(*app, req, res, nullptr); };
  auto readerHandler = [app](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& rd) {
    handle(*app, req, res, &rd);
  };
  svr->set_expect_100_continue_handler(
      [app](const httplib::Request& req, httplib::Response& res) { return answerExpectContinue(*app, req, res); });
  svr->Get(".*", plainHandler);
  svr->Options(".*", plainHandler);
  svr->Post(".*", readerHandler);
  svr->Put(".*", readerHandler);
  svr->Patch(".*", readerHandler);
  svr->Delete(".*", readerHandler);
  svr->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    plain(res, 500, "internal error");
  });
  int port = svr->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    err = "listen tcp 127.0.0.1:0: " + std::string(strerror(errno));
    return "";
  }
  a.panelAddr = "127.0.0.1:" + std::to_string(port);
  std::thread([svr] { svr->listen_after_bind(); }).detach();
  return "http://" + a.panelAddr + "/?t=" + a.token;
}
