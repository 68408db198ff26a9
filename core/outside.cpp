#include "core/outside.h"

#include <cstdlib>

#include "core/text.h"

const std::vector<OutsideService>& outsideServices() {
  static const std::vector<OutsideService> table = {
      {"sources", "https://sources.wendlor.dev"},         // the signed sources manifest
      {"website", "https://wendlor.dev"},                 // project site: manifest mirror, panel downloads
      {"tunnel", "https://tunnel.wendlor.dev"},           // the free tunnel service
      {"php", "https://windows.php.net"},                 // PHP release index
      {"php-downloads", "https://downloads.php.net"},     // second PHP release host
      {"mariadb", "https://downloads.mariadb.org"},       // MariaDB downloads REST service
      {"node", "https://nodejs.org"},                     // Node.js release index and builds
      {"phpmyadmin", "https://www.phpmyadmin.net"},       // phpMyAdmin version feed
      {"phpmyadmin-files", "https://files.phpmyadmin.net"},  // phpMyAdmin archives
      {"composer", "https://getcomposer.org"},            // Composer versions feed and downloads
      {"github", "https://api.github.com"},               // GitHub REST API (release lists)
      {"wordpress", "https://wordpress.org"},             // WordPress archives
      {"apachelounge", "https://www.apachelounge.com"},   // Apache builds for Windows
      {"adminer", "https://www.adminer.org"},             // Adminer
      {"homebrew", "https://brew.sh"},                    // Homebrew's home page
      {"microsoft", "https://aka.ms"},                    // Visual C++ runtime link
  };
  return table;
}

std::string outsideEnvName(const std::string& service) {
  return "WENDLOR_" + replaceAll(toUpper(service), "-", "_") + "_URL";
}

static std::string overrideOf(const std::string& service) {
  const char* v = std::getenv(outsideEnvName(service).c_str());
  std::string s = v ? trimSpace(v) : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string outsideURL(const std::string& service) {
  for (auto& s : outsideServices()) {
    if (service != s.name) continue;
    std::string o = overrideOf(service);
    return o.empty() ? s.base : o;
  }
  return "";
}

std::string outsideHost(const std::string& service) {
  for (auto& s : outsideServices()) {
    if (service != s.name) continue;
    std::string host = s.base;
    auto at = host.find("://");
    if (at != std::string::npos) host = host.substr(at + 3);
    return host.substr(0, host.find('/'));
  }
  return "";
}

std::string freeTunnelDomain() { return outsideHost("tunnel"); }

std::string rebaseOutside(const std::string& url) {
  for (auto& s : outsideServices()) {
    std::string base = s.base;
    if (!startsWith(url, base)) continue;
    // Only a whole host matches: "https://wendlor.dev" must not take "https://wendlor.dev.example".
    if (url.size() > base.size() && url[base.size()] != '/' && url[base.size()] != '?') continue;
    std::string o = overrideOf(s.name);
    return o.empty() ? url : o + url.substr(base.size());
  }
  return url;
}
