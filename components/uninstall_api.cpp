// The uninstall endpoint and the uninstall started from the page, which ends
// the panel once the clean-up is done.
#include <atomic>
#include <chrono>
#include <thread>

#include "components/uninstall.h"
#include "core/app.h"
#include "core/json.h"
#include "core/routes.h"

namespace {

// Set by the first accepted request; a panel uninstalls itself once.
std::atomic<bool> uninstalling{false};

ApiResult uninstallEndpoint(App& a, const Request& r, const std::vector<std::string>&) {
  Json body;
  std::string err = parseJsonObjectBody(r.body(), body);
  bool keepSites = false;
  if (err.empty()) {
    FieldReader fr(body);
    fr.boolean("KeepSites", keepSites);
    err = fr.err;
  }
  if (!err.empty()) return ApiResult::fail(err);
  std::string refused = uninstallRefusal(a.Root);
  if (!refused.empty()) return ApiResult::fail("can't uninstall: " + refused);
  if (uninstalling.exchange(true)) return ApiResult::fail("Wendlor Panel is already being uninstalled");
  App* app = &a;
  std::thread([app, keepSites] { uninstallFromApp(*app, keepSites); }).detach();
  return ApiResult::ok(okResp());
}

}  // namespace

void uninstallFromApp(App& a, bool keepSites) {
  a.log("panel", "info", "Uninstalling Wendlor Panel…");
  // Lets the answer reach the page before the servers go down.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // There is no application bundle here, and the program's own folder is
  // never deleted: the clean-up ends with the quit.
  runUninstall(a, keepSites);
  a.requestQuit();
}

static RouteRegistrar uninstallRoute("uninstall", false, uninstallEndpoint);
