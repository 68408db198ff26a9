// Nginx's generated configuration: config/nginx.conf (rebuilt at every start
// and reload), config/nginx-php.conf (the PHP snippet every server includes)
// and config/nginx-custom.conf (the user's own file, created once).
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "servers/worker_user.h"
#include "sites/sites.h"

struct App;

// What nginx.conf is made of. The callbacks reach the sites and sharing
// subsystems; the site list is asked for once per port.
struct NginxConfInput {
  std::string root;
  Settings s;
  std::vector<int> poolPorts;  // none: plain files only
  bool https = false;
  std::optional<WorkerAccount> worker;  // only when the panel runs as root
  std::string mimeFile;                 // "" writes the built-in types table
  bool phpMyAdmin = false;
  std::function<std::vector<Site>()> sites;
  std::function<std::vector<std::string>(const std::string& site)> shareHosts;
  std::function<std::string()> devStoppedDir;
  std::function<void()> beforePMA;  // runs before each phpMyAdmin block
  // Told the name of each site whose folder name the file can't hold.
  std::function<void(const std::string& name)> unserved;
};

std::string nginxConfText(const NginxConfInput& in);
// The PHP snippet passing *.php to the named upstream.
std::string nginxPHPSnippetText(const std::string& upstream);
// The user's file as first created.
std::string nginxCustomConfText(const std::string& root, int httpPort);
bool isJavaScriptKind(const std::string& kind);

// Writes config/nginx.conf (with the snippet when there are pool ports and a
// missing nginx-custom.conf); returns its path, `err` the write error.
std::string writeNginxConf(App& a, const Settings& s, const std::vector<int>& poolPorts, bool https, std::string& err);
// Writes config/<file> with the PHP snippet for `upstream`; returns its path.
std::string writeNginxSnippets(App& a, const std::string& upstream, const std::string& file);
