// The site list: every folder directly inside htdocs/, computed afresh on each call.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "servers/module.h"
#include "servers/servers.h"
#include "sharing/sharing.h"
#include "sites/host_facts.h"
#include "sites/sites.h"
#include "sites/slug.h"

namespace {

// A real folder, not a symbolic link to one: links never lead the walk out of htdocs/.
bool isPlainFolder(const std::string& path) {
  // lstat, not stat: a link to a folder reports as a link, fails S_ISDIR and is skipped; an entry
  // that can't be looked at reads as false too.
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string address(const char* scheme, const std::string& host, long long port, long long defaultPort) {
  if (port == defaultPort) return std::string(scheme) + "://" + host;
  return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

// Nginx counts as running only when its module exists and has at least one process among the
// current ones.
bool nginxRunning(const App& a) {
  Module* m = a.module("nginx");
  return m && !m->pids(a.currentProcs()).empty();
}

// What every site of one listing shares.
struct ListContext {
  Settings s;
  std::map<std::string, SiteMeta> meta;
  bool https = false;
  bool nginx = false;
  int nginxPort = 0;
  std::string lan;
  std::string node;  // looked up for the first JavaScript site only
  // Marks the lookup as done, so a listing asks for the Node.js version at most once, even when
  // the answer is "".
  bool nodeKnown = false;
};

// Fills one Site from the folder's detected kind, the shared context and its stored record; `c` is
// not const because the first JavaScript site stores the Node.js version in it.
Site buildSite(const App& a, ListContext& c, const std::string& name, const std::string& slug) {
  Site site;
  site.Name = name;
  site.Slug = slug;
  site.Dir = a.path("htdocs/" + name);
  KindInfo k = detectKind(site.Dir);
  site.Kind = k.kind;
  site.DocRoot = k.docRoot;
  site.Domain = slug + "." + c.s.TLD;
  site.URL = address("http", site.Domain, c.s.ApachePort, 80);
  if (c.https) site.HTTPSURL = address("https", site.Domain, c.s.HTTPSPort, 443);
  if (c.nginx) site.NginxURL = address("http", site.Domain, c.nginxPort, 80);
  if (!c.lan.empty()) site.LanURL = address("http", c.lan, c.s.ApachePort, 80) + "/" + name + "/";
  auto m = c.meta.find(name);
  if (m != c.meta.end()) {
    site.DB = m->second.DB;
    site.Created = m->second.Created;
  }
  site.Share = shareURL(name);
  site.ShareVia = shareVia(name);
  if (isJSKind(site.Kind)) {
    if (!c.nodeKnown) {
      c.node = nodeVersion(a);
      c.nodeKnown = true;
    }
    site.Dev = std::make_shared<DevInfo>(devInfo(a, name, c.node));
    // Only set when detectKind picked a build folder as DocRoot: a DocRoot ending in "/dist" gives
    // "dist".
    if (site.DocRoot != site.Dir) site.Built = baseName(site.DocRoot);
  }
  return site;
}

}  // namespace

std::vector<Site> sites(const App& a) {
  ListContext c;
  c.s = a.S();
  std::string htdocs = a.path("htdocs");
  std::vector<std::string> names = listDir(htdocs);  // ascending byte order
  c.meta = loadMeta(a);
  c.nginx = nginxRunning(a);
  c.nginxPort = nginxPorts(c.s).first;
  c.https = c.s.HTTPS && sslReady(a);
  if (c.s.AllowLAN) c.lan = hostFacts().lanIP();

  std::vector<Site> out;
  std::set<std::string> slugs;
  for (auto& name : names) {
    // Hidden entries, the panel's own folder and anything that isn't a real folder are left out.
    if (name[0] == '.' || name == "wendlor" || !isPlainFolder(joinPath(htdocs, name))) continue;
    std::string slug = slugify(name);
    // When two folder names give the same slug, only the first in byte order is listed, so no two
    // sites share one domain.
    if (slug.empty() || !slugs.insert(slug).second) continue;
    out.push_back(buildSite(a, c, name, slug));
  }
  // Pairs of lower-cased name and index sort by name without regard to case; names equal once
  // lowered keep their byte order through the index.
  std::vector<std::pair<std::string, size_t>> order;
  for (size_t i = 0; i < out.size(); i++) order.emplace_back(lowerUnicode(out[i].Name), i);
  std::sort(order.begin(), order.end());
  std::vector<Site> sorted;
  for (auto& [_, i] : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::string siteDir(const App& a, const std::string& name, std::string& err) {
  // Cleared first, so an error left in `err` from an earlier call never survives a success.
  err.clear();
  // A control character too: the path would end at a NUL, naming another site.
  if (name.empty() || contains(name, "/") || contains(name, "\\") || name[0] == '.' || name == "wendlor" ||
      hasControlChar(name)) {
    err = "invalid site name";
    return "";
  }
  std::string dir = a.path("htdocs/" + name);
  if (!dirExists(dir)) {
    err = "site " + quote(name) + " not found";
    return "";
  }
  return dir;
}

Json devInfoJson(const DevInfo& d) {
  Json j = Json::object();
  j["running"] = d.Running;
  if (d.Port) j["port"] = d.Port;
  if (!d.Busy.empty()) j["busy"] = d.Busy;
  if (!d.Node.empty()) j["node"] = d.Node;
  j["hasDeps"] = d.HasDeps;
  if (!d.Script.empty()) j["script"] = d.Script;
  if (!d.Since.empty()) j["since"] = d.Since;
  return j;
}

Json siteJson(const Site& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["slug"] = s.Slug;
  j["dir"] = s.Dir;
  j["docRoot"] = s.DocRoot;
  j["kind"] = s.Kind;
  j["domain"] = s.Domain;
  j["url"] = s.URL;
  // These keys go in in this table's order and only when non-empty, so the object holds no empty
  // strings.
  const std::pair<const char*, const std::string*> optional[] = {
      {"httpsUrl", &s.HTTPSURL}, {"nginxUrl", &s.NginxURL}, {"lanUrl", &s.LanURL}, {"db", &s.DB},
      {"created", &s.Created},   {"share", &s.Share},       {"shareVia", &s.ShareVia}};
  for (auto& [key, value] : optional)
    if (!value->empty()) j[key] = *value;
  if (s.Dev) j["dev"] = devInfoJson(*s.Dev);
  if (!s.Built.empty()) j["built"] = s.Built;
  return j;
}
