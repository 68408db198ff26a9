// What the rest of the panel uses of the sites subsystem: site folders, the
// site certificate's presence, the authority's trust, the site watcher and the
// JavaScript dev servers.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

struct App;

// The folder of a site, or "" with `err` set ("invalid site name", "site %q not found").
std::string siteDir(const App& a, const std::string& name, std::string& err);
bool sslReady(const App& a);
bool caTrusted(const App& a);
void firstTrust(App& a);
void watchSites(App& a);
void stopAllDev(App& a);
// This computer's address on the local network, "" when none.
std::string lanIP();
std::string nodeVersion(const App& a);
nlohmann::ordered_json jobSnapshot();

// ---- What the web servers ask of the sites subsystem ----
#include <vector>

#include "core/settings.h"

// A site's dev-server status.
struct DevInfo {
  bool Running = false;
  int Port = 0;
};

// One site as the API shows it.
struct Site {
  std::string Name, Slug, Dir, DocRoot, Kind, Domain, URL, HTTPSURL, NginxURL, LanURL, DB, Created, Share, ShareVia;
  std::shared_ptr<DevInfo> Dev;  // only for JavaScript kinds
  std::string Built;
};

// Every site folder of htdocs/ (the panel's own "wendlor" left out), sorted by lower-cased name.
std::vector<Site> sites(const App& a);
// Apache's text for the sites (default hosts and one virtual host per site).
std::string vhostConf(const App& a, const Settings& s, bool https);
// Makes sure config/ssl/sites.crt and sites.key exist and cover every site; "" or the error.
std::string ensureSiteCert(App& a);
// Makes tmp/devstopped with its page and returns the folder.
std::string devStoppedDir(const App& a);
// The PHP command-line program, "" when missing.
std::string phpCLI(const App& a);
