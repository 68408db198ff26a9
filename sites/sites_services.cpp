#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/services.h"
#include "sites/sites.h"

// The dev servers and the new-site job come with their own parts of the sites
// subsystem; until then no dev server runs and no job is busy.
DevInfo devInfo(const App& a, const std::string&) {
  DevInfo d;
  d.Node = nodeVersion(a);
  return d;
}
void stopAllDev(App&) {}
std::string nodeVersion(const App&) { return ""; }
nlohmann::ordered_json jobSnapshot() { return Json{{"busy", false}, {"stage", ""}, {"name", ""}}; }
std::string phpCLI(const App& a) {
  std::string php = a.layout().PHPExe;
  return fileExists(php) ? php : "";
}

namespace {

// What the panel core asks of the sites: the state answer's node, ssl, job and
// lan entries, and a site's folder for opening it.
ServicesRegistrar registrar([](Services& s) {
  s.nodeVersion = nodeVersion;
  s.sslReady = sslReady;
  s.caTrusted = caTrusted;
  s.jobSnapshot = jobSnapshot;
  s.lanIP = lanIP;
  s.siteDir = siteDir;
});

}  // namespace
