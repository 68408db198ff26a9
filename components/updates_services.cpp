#include "components/updates.h"
#include "core/app.h"
#include "core/json.h"

// The update check comes later; until then nothing is checked.
void updateLoop(App& a) { a.quit.wait(); }
nlohmann::ordered_json updatesSnapshot() {
  return Json{{"items", Json::object()}, {"checked", ""}, {"checking", false}, {"sources", "built-in"}};
}
nlohmann::ordered_json panelUpdate() { return nullptr; }
