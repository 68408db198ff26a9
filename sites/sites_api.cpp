// The sites endpoint: the site list, the per-site actions and the hosts-file update.
#include <thread>

#include "core/app.h"
#include "core/json.h"
#include "core/routes.h"
#include "sites/hosts.h"
#include "sites/jsdev.h"
#include "sites/site_ops.h"
#include "sites/sites.h"

namespace {

// Runs `fn` on a thread of its own; the request answers at once.
template <typename F>
void inBackground(F fn) {
  // The thread is detached, so nothing waits for it and its outcome never reaches the answer; the
  // hosts action logs its own error for that reason.
  std::thread(std::move(fn)).detach();
}

// An empty error text means success and answers with the shared ok body; any other text becomes
// the failure message.
ApiResult answer(const std::string& err) { return err.empty() ? ApiResult::ok(okResp()) : ApiResult::fail(err); }

// GET lists the sites; any other method reads Action and Name from a JSON object body and
// dispatches on Action.
ApiResult sitesEndpoint(App& a, const Request& r, const std::vector<std::string>&) {
  if (r.method == "GET") {
    Json list = Json::array();
    for (auto& s : sites(a)) list.push_back(siteJson(s));
    return ApiResult::ok(std::move(list));
  }
  Json body;
  std::string err = parseJsonObjectBody(r.body(), body);
  std::string action, name;
  if (err.empty()) {
    FieldReader fr(body);
    fr.str("Action", action);
    fr.str("Name", name);
    err = fr.err;
  }
  if (!err.empty()) return ApiResult::fail(err);
  // The background lambdas capture this pointer and a copy of the name, because the request and
  // its references end when the endpoint returns.
  App* app = &a;
  if (action == "build") return answer(jsBuild(a, name));
  if (action == "dev-start") return answer(startDev(a, name));
  if (action == "dev-stop") {
    inBackground([app, name] { stopDev(*app, name); });
    return answer("");
  }
  if (action == "npm-install") {
    // The site is looked up now, so an error in finding it reaches the answer instead of being
    // lost in the background.
    jsSite(a, name, err);
    if (!err.empty()) return answer(err);
    inBackground([app, name] { npmInstall(*app, name); });
    return answer("");
  }
  if (action == "backup") {
    inBackground([app, name] { backupSite(*app, name); });
    return answer("");
  }
  if (action == "delete") return answer(deleteSite(a, name));
  if (action == "hosts") {
    inBackground([app] {
      std::string e = syncHosts(*app);
      if (!e.empty()) app->log("panel", "error", e);
    });
    return answer("");
  }
  return answer("unknown action");
}

}  // namespace

static RouteRegistrar sitesRoute("sites", true, sitesEndpoint);
