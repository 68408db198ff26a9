// The site watcher: notices when the sites change and makes Apache and Nginx
// pick the change up.
#pragma once
#include <functional>
#include <string>

struct App;

struct SiteWatcher {
  explicit SiteWatcher(App& a);
  // One pass: true when the signature differs from the last pass (the change
  // has then been applied and the new signature remembered).
  bool pass();

  App& a;
  std::string last;
  // What a change does; restarts Apache when it runs and reloads Nginx.
  std::function<void(App&)> apply;
};

// Restarts a running Apache and reloads Nginx for changed sites.
void applySiteChange(App& a);
