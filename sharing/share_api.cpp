// The share endpoint: the remembered choices, starting (in the background)
// and stopping shares, and a server's tunnel status.
#include <thread>

#include "core/app.h"
#include "core/json.h"
#include "core/routes.h"
#include "sharing/share_prefs.h"
#include "sharing/sharing.h"
#include "sharing/tunnel_share.h"

namespace {

// GET returns the remembered choices. Other methods read a JSON object, and a parse or field error
// fails the request before any action runs.
ApiResult shareEndpoint(App& a, const Request& r, const std::vector<std::string>&) {
  if (r.method == "GET") return ApiResult::ok(sharePrefsJson(sharePrefs(a)));
  Json body;
  std::string err = parseJsonObjectBody(r.body(), body);
  std::string action, name, via, server, tunnel;
  if (err.empty()) {
    FieldReader fr(body);
    fr.str("Action", action);
    fr.str("Name", name);
    fr.str("Via", via);
    fr.str("Server", server);
    fr.str("Tunnel", tunnel);
    err = fr.err;
  }
  if (!err.empty()) return ApiResult::fail(err);
  if (action == "start") {
    App* app = &a;
    // The start runs on a detached thread and the request is answered at once, so a failure
    // reaches the user only as a log line. An empty Server means the free tunnel service with a
    // link name derived from the site.
    std::thread([app, name, server, tunnel] {
      std::string e = server.empty() ? startShare(*app, name) : startServerShare(*app, name, server, tunnel);
      if (!e.empty()) app->log("sites", "error", "Couldn't share " + name + ": " + e);
    }).detach();
    return ApiResult::ok(okResp());
  }
  if (action == "stop") {
    stopShare(a, name);
    a.log("sites", "info", "Stopped sharing " + name + ".");
    return ApiResult::ok(okResp());
  }
  if (action == "tunnels") {
    TunnelInfo info;
    // An empty Server goes through findServer to the free tunnel service.
    err = serverTunnels(a, server, info);
    return err.empty() ? ApiResult::ok(info.toJson()) : ApiResult::fail(err);
  }
  if (action == "endpoint") {
    TunnelEndpoint ep;
    err = freeEndpoint(a, ep);
    return err.empty() ? ApiResult::ok(ep.toJson()) : ApiResult::fail(err);
  }
  return ApiResult::fail("unknown action");
}

}  // namespace

static RouteRegistrar shareRoute("share", true, shareEndpoint);
