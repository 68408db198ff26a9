// Apache's virtual hosts as a pure function of the sites and a few facts of
// this computer, so the text can be checked without a root folder of sites.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "sites/sites.h"

// What the virtual hosts need besides the settings and the sites.
struct VhostEnv {
  std::string root;
  bool proxyModule = false;                                          // mod_proxy_http is installed
  std::function<std::string()> stoppedDir;                           // the stopped-project page's folder
  std::function<std::vector<std::string>(const std::string&)> shareHosts;  // a site's public host names
};

struct VhostText {
  std::string text;
  std::vector<std::string> unserved;  // folder names that got no virtual host
};

VhostText buildVhosts(const Settings& s, bool https, const std::vector<Site>& sites, const VhostEnv& env);
// The site signature of a list, as sitesSignature gives it for the current one.
std::string signatureOf(const std::vector<Site>& sites);
