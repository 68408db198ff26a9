#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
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
  std::string php = a.macLayout().PHPExe;
  return fileExists(php) ? php : "";
}
