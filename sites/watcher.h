// The site watcher: notices when the sites change and makes Apache and Nginx
// pick the change up.
#pragma once
#include <functional>
#include <optional>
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

// Apache's configuration is written with the sites' signature at that moment.
void noteApacheSites(const App& a, const std::string& signature);
// The signature Apache was last started with; none before its first start here.
std::optional<std::string> apacheSites(const App& a);
// Restarts a running Apache unless it already serves the sites as they are
// now, after any start or stop under way; logs `why` when it restarts. One
// such restart at a time. True when it restarted.
bool refreshApacheSites(App& a, const std::string& why);
