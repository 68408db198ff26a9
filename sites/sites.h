// What the rest of the panel uses of the sites subsystem: the site list and its
// metadata, Apache's virtual hosts, the site certificate and its authority, the
// site watcher and the JavaScript dev servers.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"

struct App;

// ---- Site folders ----

// The dev-server state of one JavaScript site, made fresh on every call.
struct DevInfo {
  bool Running = false;
  int Port = 0;
  std::string Busy;
  std::string Node;
  bool HasDeps = false;
  std::string Script;
  std::string Since;
};

// One site as every caller and the API see it; built by sites() only.
struct Site {
  std::string Name, Slug, Dir, DocRoot, Kind, Domain, URL, HTTPSURL, NginxURL, LanURL, DB, Created, Share, ShareVia;
  std::shared_ptr<DevInfo> Dev;  // only for JavaScript kinds
  std::string Built;             // "dist", "build" or "out" when served from a build
};

// The stored facts about one site folder (config/sites.json).
struct SiteMeta {
  std::string DB, Kind, Created;
  bool empty() const { return DB.empty() && Kind.empty() && Created.empty(); }
};

// The parts of a project's package.json that are read.
struct PackageJSON {
  std::map<std::string, std::string> scripts, dependencies, devDependencies;
  bool has(const std::string& dep) const { return dependencies.count(dep) || devDependencies.count(dep); }
};

// Every site folder of htdocs/ (the panel's own "wendlor" left out), sorted by lower-cased name.
std::vector<Site> sites(const App& a);
// A site as its JSON object, keys in their fixed order, empty ones left out.
nlohmann::ordered_json siteJson(const Site& s);
nlohmann::ordered_json devInfoJson(const DevInfo& d);
// The folder of a site, or "" with `err` set ("invalid site name", "site %q not found").
std::string siteDir(const App& a, const std::string& name, std::string& err);

// The address label of a folder name: a-z, 0-9 and "-", at most 50 bytes, maybe "".
std::string slugify(const std::string& name);
// The kind of a site folder and the folder a web server serves.
struct KindInfo {
  std::string kind, docRoot;
};
KindInfo detectKind(const std::string& dir);
// The JavaScript kind of a project: next, nuxt, svelte, react, vue, vite or node.
std::string jsKind(const std::string& dir);
bool isJSKind(const std::string& kind);
// The project's build folder (dist, build or out holding index.html), "" when none.
std::string builtDir(const std::string& dir);
PackageJSON readPackageJSON(const std::string& dir);
// The most the panel reads of a project's file for itself: a package.json or
// a wp-config-sample.php holds a few KB.
constexpr size_t kProjectFileBytes = 1 << 20;
// Reads a file of a site's project that the panel uses itself (never one it
// serves or runs): a regular file, or a link to one, of at most
// kProjectFileBytes. Anything else (a FIFO, a device, a folder, a larger file)
// reads as missing, so a project can neither stall nor swell the panel. Under
// root a link anywhere inside the site reads as missing too, and so does a
// path that leads out of it; detectKind and builtDir look the same way.
bool readProjectFile(const std::string& dir, const std::string& rel, std::string& out);
// Whether the site holds anything, a file (no folder), or a folder at `rel`,
// looked at as readProjectFile reads: under root never through a link.
bool projectHas(const std::string& dir, const std::string& rel);
bool projectHasFile(const std::string& dir, const std::string& rel);
bool projectHasFolder(const std::string& dir, const std::string& rel);

// Site metadata by folder name; a missing or bad file gives an empty map.
std::map<std::string, SiteMeta> loadMeta(const App& a);
// Stores (or, for the empty record, removes) the entry of one folder.
void setMeta(const App& a, const std::string& name, const SiteMeta& meta);

// ---- Web servers ----

// Apache's text for the sites (default hosts and one virtual host per site).
std::string vhostConf(const App& a, const Settings& s, bool https);
// True when a folder name can stand in the web servers' configuration files as
// it is; a site whose name can't gets no virtual host or server block.
bool confSafeName(const std::string& name);
// Logs, once per name for the life of the panel, why a site has no virtual host.
void noteUnservedSite(const App& a, const std::string& name);
// Whether Apache's module folder holds mod_<module>.so.
bool apacheHas(const App& a, const std::string& module);
// Makes tmp/devstopped with its page and returns the folder.
std::string devStoppedDir(const App& a);
// One text for the whole site list; it changes when Apache or Nginx must pick the sites up again.
std::string sitesSignature(const App& a);
// Restarts Apache and reloads Nginx when the sites change, until quit.
void watchSites(App& a);

// ---- HTTPS ----

std::string sslDir(const App& a);
// Both site certificate files exist.
bool sslReady(const App& a);
// The authority was trusted on this computer (its marker exists).
bool caTrusted(const App& a);
// Makes sure config/ssl/sites.crt and sites.key exist and cover every site; "" or the error.
std::string ensureSiteCert(App& a);
// Trusts the local certificate authority in this user's browsers; "" or the error.
std::string trustCA(App& a);
// The one automatic trust attempt per root folder; runs on a thread of its own.
void firstTrust(App& a);
// This computer's address on the local network, "" when none.
std::string lanIP();

// ---- JavaScript projects, new sites and PHP ----

DevInfo devInfo(const App& a, const std::string& name);
// The same with the Node.js version already known (one look-up per site list).
DevInfo devInfo(const App& a, const std::string& name, const std::string& node);
void stopAllDev(App& a);
std::string nodeVersion(const App& a);
nlohmann::ordered_json jobSnapshot();
// The PHP command-line program, "" when missing.
std::string phpCLI(const App& a);
