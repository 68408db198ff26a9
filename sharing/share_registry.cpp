// The share registry and the lookups other subsystems call while they write
// web-server configuration or list sites. The shares lock is held only for a
// map operation or a field copy: never while a process is signalled, Apache
// restarts (its virtual-host writer takes the lock) or a line is logged.
#include "sharing/share_registry.h"

#include <signal.h>

#include <map>

#include "core/app.h"
#include "core/module.h"
#include "core/text.h"
#include "sharing/sharing.h"
#include "sites/sites.h"

namespace {

std::mutex sharesMu;
std::map<std::string, SharePtr>& registry() {
  static std::map<std::string, SharePtr> m;
  return m;
}

}  // namespace

void registerShare(const std::string& site, const SharePtr& sh) {
  std::lock_guard<std::mutex> l(sharesMu);
  registry()[site] = sh;
}

bool unregisterShare(const std::string& site, const SharePtr& sh) {
  std::lock_guard<std::mutex> l(sharesMu);
  auto it = registry().find(site);
  if (it == registry().end() || it->second != sh) return false;
  registry().erase(it);
  return true;
}

SharePtr shareOf(const std::string& site) {
  std::lock_guard<std::mutex> l(sharesMu);
  auto it = registry().find(site);
  return it == registry().end() ? nullptr : it->second;
}

std::string shareURL(const std::string& site) {
  std::lock_guard<std::mutex> l(sharesMu);
  auto it = registry().find(site);
  return it == registry().end() ? "" : it->second->url;
}

std::string shareVia(const std::string& site) {
  std::lock_guard<std::mutex> l(sharesMu);
  auto it = registry().find(site);
  if (it == registry().end() || it->second->url.empty()) return "";
  return "wendlor:" + it->second->serverName;
}

std::vector<std::string> shareHosts(const std::string& site) {
  std::lock_guard<std::mutex> l(sharesMu);
  auto it = registry().find(site);
  if (it == registry().end() || it->second->host.empty()) return {};
  return {it->second->host};
}

std::string siteByName(App& a, const std::string& name, Site& out) {
  std::string err;
  siteDir(a, name, err);
  if (!err.empty()) return err;
  for (auto& s : sites(a)) {
    if (s.Name == name) {
      out = s;
      return "";
    }
  }
  return "no site called " + name;
}

void shareReady(App& a, const std::string& site, const SharePtr& sh, const std::string& url, const std::string& msg) {
  {
    std::lock_guard<std::mutex> l(sharesMu);
    sh->url = url;
    sh->host = startsWith(url, "https://") ? url.substr(8) : url;
  }
  a.log("sites", "info", "Connecting " + site + " to its link (Apache reloads once)…");
  reloadApacheForShares(a);
  a.log("sites", "ok", msg);
}

void reloadApacheForShares(App& a) {
  Module* apache = a.module("apache");
  if (!apache || !apache->Running()) return;
  if (apache->Stop()) apache->Start();
}

void stopShare(App&, const std::string& site) {
  SharePtr sh;
  {
    std::lock_guard<std::mutex> l(sharesMu);
    auto it = registry().find(site);
    if (it == registry().end()) return;
    sh = it->second;
    registry().erase(it);
  }
  std::lock_guard<std::mutex> l(sh->procMu);
  if (sh->pid > 0 && !sh->exited) kill(sh->pid, SIGKILL);
}

void stopAllShares(App& a) {
  std::vector<std::string> sites;
  {
    std::lock_guard<std::mutex> l(sharesMu);
    for (auto& [name, sh] : registry()) sites.push_back(name);
  }
  for (auto& s : sites) stopShare(a, s);
}
