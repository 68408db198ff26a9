// The ssl endpoint: whether HTTPS is ready and trusted, and the trust action.
#include <thread>

#include "core/app.h"
#include "core/json.h"
#include "core/routes.h"
#include "sites/sites.h"

namespace {

// GET reports readiness, trust and the CA certificate's path. A POST accepts only the trust
// action, which runs on a detached thread, so the answer is ok at once and a failure shows only in
// the panel log.
ApiResult sslEndpoint(App& a, const Request& r, const std::vector<std::string>&) {
  if (r.method == "GET")
    return ApiResult::ok(Json{{"ready", sslReady(a)}, {"trusted", caTrusted(a)}, {"ca", a.path("config/ssl/ca.crt")}});
  Json body;
  std::string err = parseJsonObjectBody(r.body(), body);
  std::string action;
  if (err.empty()) {
    FieldReader fr(body);
    fr.str("Action", action);
    err = fr.err;
  }
  if (!err.empty()) return ApiResult::fail(err);
  if (action != "trust") return ApiResult::fail("unknown action");
  App* app = &a;
  std::thread([app] {
    std::string e = trustCA(*app);
    if (!e.empty()) app->log("panel", "error", e);
  }).detach();
  return ApiResult::ok(okResp());
}

}  // namespace

static RouteRegistrar sslRoute("ssl", true, sslEndpoint);
