// The full clean-up: stop, take back the changes to the computer, then delete
// the root folder's own entries. Each step goes on after a failed one.
#include "components/uninstall.h"

#include <fnmatch.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/app.h"
#include "core/desktop.h"
#include "core/files.h"
#include "core/page_opener.h"
#include "core/module.h"
#include "core/own_folders.h"
#include "core/text.h"
#include "sharing/sharing.h"
#include "servers/pools.h"
#include "sites/hosts.h"
#include "sites/sites.h"

namespace {

// Removes a file or folder with everything below it; links are removed as
// links, never followed, and the walk goes through descriptors: the folders
// of the servers' own account (data/, tmp/, mail/) can change while they go.
// "" or the error text.
std::string removeTree(const std::string& path) { return removeTreeNoFollow(path); }

// Whether `inner` is `outer` or lies below it (both cleaned absolute paths).
bool isWithin(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  return inner == outer || startsWith(inner, outer + "/");
}

std::string resolved(const std::string& path) {
  std::string r = realPath(path);
  return r.empty() ? absPath(path) : r;
}

}  // namespace

const std::vector<std::string>& uninstallEntries() {
  static const std::vector<std::string> entries = {
      "apache", "nginx", "php",       "mariadb", "phpmyadmin", "adminer", "node",  "redis",
      "pgsql",  "php-versions", "tools", "config", "logs", "tmp", "downloads", "mail",
      "htdocs", "data", "backups", "wendlor.json", ".panel-url", kPanelOpener, kPostgresOpener, ".panel.lock"};
  return entries;
}

bool isSiteDataEntry(const std::string& name) { return name == "htdocs" || name == "data" || name == "backups"; }

std::string uninstallRefusal(const std::string& root) {
  std::string home = homeDir();
  if (home.empty()) return "";
  if (isWithin(resolved(home), resolved(root)))
    return "the root folder " + root + " holds your home folder; Wendlor Panel won't delete anything there";
  return "";
}

void stopEverything(App& a) {
  stopAllShares(a);
  stopAllDev(a);
  for (auto& m : a.modules)
    if (m->Running()) m->Stop();
  stopPools(a);
}

void cleanSystem(App& a, UninstallReport& r) {
  if (setOpenAtLogin(false).empty()) r.removed.push_back("open at sign-in");

  if (caTrusted(a)) {
    std::string err = untrustCA();
    if (err.empty())
      r.removed.push_back("the trusted HTTPS certificate");
    else
      r.notes.push_back("The trusted HTTPS certificate couldn't be removed (" + err +
                        "). Delete \"Wendlor Panel Local CA\" from your browser's certificates yourself.");
  }

  std::string hosts;
  if (readFile(hostsPath(), hosts) && contains(hosts, kHostsStart)) {
    std::string err = removeHostsBlock();
    if (err.empty())
      r.removed.push_back("the .test lines in the hosts file");
    else
      r.notes.push_back("The .test lines in " + hostsPath() + " couldn't be removed (" + err +
                        "). Delete the lines between \"" + kHostsStart + "\" and \"" + kHostsEnd + "\" yourself.");
  }
}

void cleanFolder(App& a, bool keepSites, UninstallReport& r) {
  for (auto& name : uninstallEntries()) {
    std::string p = a.path(name);
    if (!pathExists(p)) continue;
    if (keepSites && isSiteDataEntry(name)) {
      r.kept.push_back(p);
      continue;
    }
    std::string err = removeTree(p);
    if (err.empty())
      r.removed.push_back(p);
    else
      r.notes.push_back("Couldn't delete " + p + ": " + err);
  }
  // Staging and old folders left behind by interrupted component installs.
  for (const char* pattern : {"*.old-*", "*.new"})
    for (auto& name : listDir(a.Root))
      if (fnmatch(pattern, name.c_str(), 0) == 0 && removeTree(a.path(name)).empty())
        r.removed.push_back(a.path(name));
  // Only an empty root folder goes: kept sites or the user's own files keep it.
  rmdir(a.Root.c_str());
}

UninstallReport runUninstall(App& a, bool keepSites) {
  UninstallReport r;
  std::string refused = uninstallRefusal(a.Root);
  if (!refused.empty()) {
    r.notes.push_back("Nothing was removed: " + refused + ".");
    return r;
  }
  stopEverything(a);
  cleanSystem(a, r);
  // The logs folder goes next; later entries stay in memory.
  a.closeLogFile();
  cleanFolder(a, keepSites, r);
  return r;
}
