#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "sites/sites.h"

std::string siteDir(const App& a, const std::string& name, std::string& err) {
  err.clear();
  if (name.empty() || contains(name, "/") || contains(name, "\\") || name[0] == '.' || name == "wendlor") {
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

bool sslReady(const App& a) {
  return fileExists(a.path("config/ssl/sites.crt")) && fileExists(a.path("config/ssl/sites.key"));
}

bool caTrusted(const App& a) { return pathExists(a.path("config/ssl/trusted")); }

std::string lanIP() {
  // Connecting a UDP socket sends nothing; it only picks the outgoing address.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &sa.sin_addr);
  std::string ip;
  if (connect(fd, (sockaddr*)&sa, sizeof sa) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, (sockaddr*)&local, &len) == 0) {
      char buf[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) ip = buf;
    }
  }
  close(fd);
  if (startsWith(ip, "127.") || ip == "0.0.0.0") return "";
  return ip;
}

// The certificate authority, the site watcher, the new-site job and the dev
// servers come with the sites subsystem; until then they do nothing.
void firstTrust(App&) {}
void watchSites(App& a) { a.quit.wait(); }
void stopAllDev(App&) {}
std::string nodeVersion(const App&) { return ""; }
nlohmann::ordered_json jobSnapshot() { return Json{{"busy", false}, {"stage", ""}, {"name", ""}}; }

// Until the site list arrives, there are no sites and no certificate.
std::vector<Site> sites(const App&) { return {}; }
std::string vhostConf(const App&, const Settings&, bool) { return ""; }
std::string ensureSiteCert(App&) { return "the local certificate authority isn't available in this build yet"; }
std::string devStoppedDir(const App& a) { return a.path("tmp/devstopped"); }
std::string phpCLI(const App& a) {
  std::string php = a.macLayout().PHPExe;
  return fileExists(php) ? php : "";
}
