#include "sites/watcher.h"

#include <chrono>

#include "core/app.h"
#include "servers/module.h"
#include "servers/servers.h"
#include "sites/sites.h"

void applySiteChange(App& a) {
  Module* apache = a.module("apache");
  if (apache && apache->Running()) {
    a.log("apache", "info", "Your sites changed. Reloading Apache…");
    // Start writes httpd.conf anew with the current virtual hosts.
    if (apache->Stop()) apache->Start();
  }
  reloadNginx(a, "Your sites changed.");
}

SiteWatcher::SiteWatcher(App& app) : a(app), last(sitesSignature(app)), apply(applySiteChange) {}

bool SiteWatcher::pass() {
  std::string now = sitesSignature(a);
  if (now == last) return false;
  apply(a);
  // Remembered whatever the restarts did: a failed one waits for the next change.
  last = now;
  return true;
}

void watchSites(App& a) {
  SiteWatcher w(a);
  while (!a.quit.waitFor(std::chrono::seconds(3))) w.pass();
}
