// Apache's generated configuration: config/httpd.conf, rebuilt on every start,
// and config/httpd-custom.conf, the user's own file, created once.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "servers/worker_user.h"

struct App;

// The Apache modules the configuration loads, in load order.
extern const std::vector<std::string> apacheModules;

// What httpd.conf is made of, gathered from the settings, the layout and the sites.
struct HttpdConfInput {
  std::string root;
  Settings s;
  std::vector<std::pair<std::string, std::string>> modules;  // (name, file) of the modules present
  std::optional<WorkerAccount> worker;                       // only when the panel runs as root
  std::string mimeTypes;                                     // "" leaves MIME types to Apache
  std::string phpModule;                                     // "" serves no PHP
  std::string phpVersion;
  std::string phpIniDir;
  bool phpMyAdmin = false;
  std::string sitesText;  // the virtual hosts of the sites
};

std::string httpdConfText(const HttpdConfInput& in);
// The user's file as first created, with an example for the given port.
std::string httpdCustomConfText(long long apachePort);
// The modules of apacheModules whose file exists in `modDir`, in list order.
std::vector<std::pair<std::string, std::string>> presentApacheModules(const std::string& modDir);

// Writes <root>/config/httpd.conf (and a missing httpd-custom.conf) for these
// settings, PHP module ("" for none) and HTTPS choice. Returns the config's
// path; `err` gets the write error.
std::string writeHttpdConfSSL(App& a, const Settings& s, const std::string& phpModule, bool https, std::string& err);
