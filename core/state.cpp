#include "core/api.h"
#include "core/app.h"
#include "servers/module.h"

// A first state answer: the panel, its log and its servers.
Json appState(App& a, long long since) {
  Json s = Json::object();
  s["app"] = "Wendlor Panel";
  s["version"] = kPanelVersion;
  s["root"] = a.Root;
  s["os"] = "linux";
  Json logs = Json::array();
  for (auto& e : a.logsSince(since))
    logs.push_back(Json{{"id", e.ID}, {"time", e.Time}, {"src", e.Src}, {"level", e.Level}, {"msg", e.Msg}});
  s["logs"] = logs;
  return s;
}
