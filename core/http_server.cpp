#include "core/http_server.h"

#include <httplib.h>
#include <signal.h>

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

void plain(httplib::Response& res, int status, const std::string& msg) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(msg + "\n", "text/plain; charset=utf-8");
}

Request toRequest(const httplib::Request& req, const httplib::ContentReader* reader) {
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
    r.reader = [rd](const BodySink& sink) {
      return (*rd)([&sink](const char* data, size_t len) { return sink(data, len); });
    };
  }
  return r;
}

void answerAPI(App& a, const Request& r, httplib::Response& res) {
  ApiResult result = handleAPI(a, r);
  res.status = result.failed ? 400 : 200;
  res.set_header("Cache-Control", "no-store");
  if (!result.failed && !result.encoded.empty()) {
    result.encoded += '\n';
    res.set_content(std::move(result.encoded), "application/json");
    return;
  }
  Json body = result.failed ? Json{{"error", result.error}} : std::move(result.value);
  res.set_content(encodeJson(body) + "\n", "application/json");
}

void handle(App& a, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  Request r = toRequest(req, reader);
  const std::string& p = r.path;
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
      auto page = embeddedPGPage();
      res.set_content(std::string(page), "text/html; charset=utf-8");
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
  if (r.reader && !r.bodyConsumed()) {
    int status = res.status;
    r.readBody([](const char*, size_t) { return true; });
    res.status = status;
  }
}

}  // namespace

bool pageCheck(const App& a, const Request& r) {
  return !a.panelAddr.empty() && r.header("Host") == a.panelAddr && r.query("t") == a.token;
}

bool apiCheck(const App& a, const Request& r) {
  return !a.panelAddr.empty() && r.header("Host") == a.panelAddr && r.header("X-WL-Token") == a.token;
}

std::string serve(App& a, std::string& err) {
  // A client that hangs up mid-answer must not end the panel.
  signal(SIGPIPE, SIG_IGN);
  auto* svr = new httplib::Server();  // lives until the process ends
  svr->new_task_queue = [] { return new ThreadPerConnection(); };
  svr->set_keep_alive_max_count(1000);
  App* app = &a;
  auto plainHandler = [app](const httplib::Request& req, httplib::Response& res) { handle(*app, req, res, nullptr); };
  auto readerHandler = [app](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& rd) {
    handle(*app, req, res, &rd);
  };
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
