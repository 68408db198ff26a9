// What the rest of the panel uses of the sites subsystem: site folders, the
// site certificate's presence, the authority's trust, the site watcher and the
// JavaScript dev servers.
#pragma once
#include <nlohmann/json_fwd.hpp>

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
