#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/services.h"
#include "sites/sites.h"

std::string phpCLI(const App& a) {
  std::string php = a.layout().PHPExe;
  return fileExists(php) ? php : "";
}

namespace {

// What the panel core asks of the sites: the state answer's node, ssl, job and
// lan entries, and a site's folder for opening it.
ServicesRegistrar sitesServices([](Services& s) {
  s.nodeVersion = nodeVersion;
  s.sslReady = sslReady;
  s.caTrusted = caTrusted;
  s.jobSnapshot = jobSnapshot;
  s.lanIP = lanIP;
  s.siteDir = siteDir;
});

}  // namespace
