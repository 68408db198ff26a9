// The share registry, the claims of starts in progress, and the lookups other
// subsystems call while they write web-server configuration or list sites.
// The shares lock is held only for a map operation or a field copy: never
// while a process is signalled, Apache restarts (its virtual-host writer takes
// the lock) or a line is logged. A start's own lock may be held while the
// shares lock is taken, never the other way round.
#include "sharing/share_registry.h"

#include <signal.h>

#include <map>
#include <set>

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
// The starts in progress, one per site; guarded by the shares lock.
std::map<std::string, ShareStartPtr>& starts() {
  static std::map<std::string, ShareStartPtr> m;
  return m;
}

// Marks the site's start in progress, if any, as cancelled. Taking the start's
// lock waits out a client being spawned: once this returns, that client is in
// the registry (where the stop finds it) or will never be spawned.
void cancelStart(const std::string& site) {
  ShareStartPtr st;
  {
    std::lock_guard<std::mutex> l(sharesMu);
    auto it = starts().find(site);
    if (it == starts().end()) return;
    st = it->second;
  }
  std::lock_guard<std::mutex> l(st->mu);
  st->cancelled = true;
}

}  // namespace

ShareStartPtr claimShareStart(App& a, const std::string& site) {
  std::lock_guard<std::mutex> l(sharesMu);
  // Checked under the lock: the last stop of every share runs after the quit
  // closed, so a claim either is seen (and cancelled) by it or is refused here.
  if (a.quit.closed() || starts().count(site)) return nullptr;
  auto st = std::make_shared<ShareStart>();
  starts()[site] = st;
  return st;
}

void releaseShareStart(const std::string& site, const ShareStartPtr& start) {
  std::lock_guard<std::mutex> l(sharesMu);
  auto it = starts().find(site);
  if (it != starts().end() && it->second == start) starts().erase(it);
}

bool shareStartCancelled(const ShareStartPtr& start) {
  std::lock_guard<std::mutex> l(start->mu);
  return start->cancelled;
}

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

void killShareClient(const SharePtr& sh) {
  std::lock_guard<std::mutex> l(sh->procMu);
  if (sh->pid > 0 && !sh->exited) kill(sh->pid, SIGKILL);
}

void endShare(const std::string& site) {
  SharePtr sh;
  {
    std::lock_guard<std::mutex> l(sharesMu);
    auto it = registry().find(site);
    if (it == registry().end()) return;
    sh = it->second;
    registry().erase(it);
  }
  killShareClient(sh);
}

void stopShare(App&, const std::string& site) {
  // The start first: a client it spawns after this would outlive the stop.
  cancelStart(site);
  endShare(site);
}

void stopAllShares(App& a) {
  std::set<std::string> sites;
  {
    std::lock_guard<std::mutex> l(sharesMu);
    for (auto& [name, sh] : registry()) sites.insert(name);
    for (auto& [name, st] : starts()) sites.insert(name);
  }
  for (auto& s : sites) stopShare(a, s);
}
