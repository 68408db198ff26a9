#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "sites/sites.h"

// The new-site job comes with its own part of the sites subsystem; until then no job is busy.
nlohmann::ordered_json jobSnapshot() { return Json{{"busy", false}, {"stage", ""}, {"name", ""}}; }
std::string phpCLI(const App& a) {
  std::string php = a.macLayout().PHPExe;
  return fileExists(php) ? php : "";
}
