#include "sites/watcher.h"

#include <chrono>
#include <map>
#include <mutex>

#include "core/app.h"
#include "servers/module.h"
#include "servers/servers.h"
#include "sites/sites.h"

namespace {

// The sites each root's Apache was last started with, by their signature.
struct ServedSites {
  std::mutex mu;
  std::map<std::string, std::string> byRoot;
};

ServedSites& servedSites() {
  static ServedSites s;
  return s;
}

// The watcher and a new-site job can see one change at once; their restarts
// take turns, and the second finds the sites already served.
std::mutex sitesRestartMu;

// Waits for a start or stop already under way (one a user asked for, say).
void waitWhileBusy(App& a, Module& m) {
  for (int i = 0; i < 600 && !m.busyWord().empty(); i++)
    if (a.quit.waitFor(std::chrono::milliseconds(100))) return;
}

}  // namespace

void noteApacheSites(const App& a, const std::string& signature) {
  std::lock_guard<std::mutex> l(servedSites().mu);
  servedSites().byRoot[a.Root] = signature;
}

std::optional<std::string> apacheSites(const App& a) {
  std::lock_guard<std::mutex> l(servedSites().mu);
  auto it = servedSites().byRoot.find(a.Root);
  if (it == servedSites().byRoot.end()) return std::nullopt;
  return it->second;
}

bool refreshApacheSites(App& a, const std::string& why) {
  Module* apache = a.module("apache");
  if (!apache) return false;
  std::lock_guard<std::mutex> one(sitesRestartMu);
  waitWhileBusy(a, *apache);
  if (!apache->Running()) return false;
  // An Apache this panel didn't start may serve anything: it restarts too.
  auto served = apacheSites(a);
  if (served && *served == sitesSignature(a)) return false;
  if (!why.empty()) a.log("apache", "info", why);
  // Start writes httpd.conf anew with the current virtual hosts.
  if (apache->Stop()) apache->Start();
  return true;
}

void applySiteChange(App& a) {
  refreshApacheSites(a, "Your sites changed. Reloading Apache…");
  reloadNginx(a, "Your sites changed.");
}

SiteWatcher::SiteWatcher(App& app) : a(app), last(sitesSignature(app)), apply(applySiteChange) {}

bool SiteWatcher::pass() {
  std::string now = sitesSignature(a);
  if (now == last) {
    // Apache may have started while the sites were between two passes (a
    // dev server that came and went meanwhile): it serves what it started with.
    auto served = apacheSites(a);
    if (served && *served != now) refreshApacheSites(a, "Your sites changed. Reloading Apache…");
    return false;
  }
  apply(a);
  // Remembered whatever the restarts did: a failed one waits for the next change.
  last = now;
  return true;
}

void watchSites(App& a) {
  SiteWatcher w(a);
  while (!a.quit.waitFor(std::chrono::seconds(3))) w.pass();
}
