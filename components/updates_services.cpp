#include "components/updates.h"
#include "core/app.h"
#include "core/json.h"

// The sources manifest and the update check come with the components
// subsystem; until then nothing is checked.
void loadSources(App&) {}
void updateLoop(App& a) { a.quit.wait(); }
nlohmann::ordered_json updatesSnapshot() {
  return Json{{"items", Json::object()}, {"checked", ""}, {"checking", false}, {"sources", "built-in"}};
}
nlohmann::ordered_json panelUpdate() { return nullptr; }
std::string sourceLink(const std::string&) { return ""; }
