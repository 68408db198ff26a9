/*
 * Dispatches API requests. The path is split into parts, and the first part picks a registered
 * route from routeTable or else one of the built-in keys handled here. Only GET and POST are
 * accepted, and GET reaches only routes registered for it plus state and ports. Module actions,
 * quit, startall, stopall and installall run on detached threads, so the response returns at once.
 */
#include "core/api.h"

#include <thread>

#include "core/app.h"
#include "core/desktop.h"
#include "core/http_server.h"
#include "core/module.h"
#include "core/services.h"
#include "core/state.h"
#include "core/text.h"

// Strips '/api/' and any outer slashes, e.g. '/api/module/web/start/' gives [module, web, start].
// '/api/' and '///' give [''], which gives callers a parts[0].
std::vector<std::string> apiPathParts(const std::string& path) {
  std::string rest = startsWith(path, "/api/") ? path.substr(5) : path;
  size_t b = rest.find_first_not_of('/');
  if (b == std::string::npos) return {""};
  size_t e = rest.find_last_not_of('/');
  return split(rest.substr(b, e - b + 1), "/");
}

namespace {

Json ok() { return Json{{"ok", true}}; }

// Reads one string member of a JSON body, matched without regard to case.
std::string readBodyString(const std::string& body, const std::string& key, std::string& out) {
  Json j;
  std::string err = parseJsonObjectBody(body, j);
  // An unparsable body or a non-object returns its error before any field is read.
  if (!err.empty()) return err;
  FieldReader r(j);
  r.str(key, out);
  return r.err;
}

ApiResult moduleAction(App& a, const std::vector<std::string>& parts) {
  // Expects module/<name>/<action>; restart starts the module again only when Stop reports
  // success.
  if (parts.size() != 3) return ApiResult::fail("bad request");
  Module* m = a.module(parts[1]);
  if (!m) return ApiResult::fail("unknown module");
  const std::string& action = parts[2];
  if (action == "start") std::thread([m] { m->Start(); }).detach();
  else if (action == "stop") std::thread([m] { m->Stop(); }).detach();
  else if (action == "restart") std::thread([m] { if (m->Stop()) m->Start(); }).detach();
  else return ApiResult::fail("unknown action");
  return ApiResult::ok(ok());
}

}  // namespace

ApiResult handleAPI(App& a, const Request& r) {
  auto parts = apiPathParts(r.path);
  if (r.method != "GET" && r.method != "POST") return ApiResult::fail("method not allowed");
  bool isGet = r.method == "GET";
  auto& routes = routeTable();
  auto route = routes.find(parts[0]);
  if (route != routes.end()) {
    // Routes registered without GET support refuse GET.
    if (isGet && !route->second.get) return ApiResult::fail("use POST");
    return route->second.fn(a, r, parts);
  }
  const std::string& key = parts[0];
  if (isGet && key != "state" && key != "ports") return ApiResult::fail("use POST");

  if (key == "state") {
    long long since = parseSince(r.query("since"));
    return ApiResult::okEncoded(encodeAppState(a, since));
  }
  if (key == "ports") {
    Json list = Json::array();
    for (auto& p : listeningPorts())
      list.push_back(Json{{"port", p.Port}, {"address", p.Address}, {"pid", p.PID}, {"program", p.Program}});
    return ApiResult::ok(list);
  }
  if (key == "settings") {
    std::string err = saveSettingsRequest(a, r.body());
    return err.empty() ? ApiResult::ok(ok()) : ApiResult::fail(err);
  }
  if (key == "open") {
    std::string what;
    std::string err = readBodyString(r.body(), "What", what);
    if (err.empty()) err = openItem(a, what);
    return err.empty() ? ApiResult::ok(ok()) : ApiResult::fail(err);
  }
  if (key == "openurl") {
    std::string url;
    std::string err = readBodyString(r.body(), "URL", url);
    if (!err.empty()) return ApiResult::fail(err);
    // Only http and https links reach shellOpen.
    if (!startsWith(url, "http://") && !startsWith(url, "https://")) return ApiResult::fail("invalid link");
    err = shellOpen(url);
    return err.empty() ? ApiResult::ok(ok()) : ApiResult::fail(err);
  }
  if (key == "quit") {
    App* app = &a;
    std::thread([app] {
      // The short delay lets the ok response go out before quitting begins.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      app->requestQuit();
    }).detach();
    return ApiResult::ok(ok());
  }
  if (key == "module") return moduleAction(a, parts);
  if (key == "install") {
    const Services& sv = services();
    // Without an installOne service the component is reported as unknown.
    return sv.installOne ? sv.installOne(a, r, parts) : ApiResult::fail("unknown component");
  }
  if (key == "installall") {
    App* app = &a;
    // Without an installAll service the request still answers ok and nothing runs.
    if (auto all = services().installAll) std::thread([app, all] { all(*app); }).detach();
    return ApiResult::ok(ok());
  }
  if (key == "startall") {
    // Modules with no executable are skipped when starting; stopping covers every module.
    for (auto& m : a.modules)
      if (!m->Exe().empty()) std::thread([m] { m->Start(); }).detach();
    return ApiResult::ok(ok());
  }
  if (key == "stopall") {
    for (auto& m : a.modules) std::thread([m] { m->Stop(); }).detach();
    return ApiResult::ok(ok());
  }
  if (key == "clearlog") {
    a.clearLog();
    return ApiResult::ok(ok());
  }
  return ApiResult::fail("unknown endpoint");
}
