#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "mail/mail.h"

std::set<std::string> readSet(const App& a) {
  std::set<std::string> ids;
  std::string text;
  if (!readFile(a.path("mail/.read.json"), text)) return ids;
  Json j;
  if (!parseJsonWhole(text, j).empty()) return ids;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it)
      if (it.value().is_boolean() && it.value().get<bool>()) ids.insert(it.key());
  }
  return ids;
}

// The catcher itself comes with the mail subsystem; until then it reports off.
int runSendmail(const std::string&) { return 1; }
void startMailCatcher(App&) {}
void watchMail(App&) {}
nlohmann::ordered_json mailStatus() { return Json{{"on", false}, {"port", 0}, {"error", ""}}; }
