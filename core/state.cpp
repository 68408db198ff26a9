#include "core/state.h"

#include <limits>

#include "core/api.h"
#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/module.h"
#include "core/monitor.h"
#include "core/services.h"
#include "core/text.h"

long long parseSince(const std::string& q) {
  size_t i = 0;
  bool neg = false;
  if (i < q.size() && (q[i] == '+' || q[i] == '-')) neg = q[i++] == '-';
  // Clamped rather than wrapped: a huge value still means "nothing newer".
  const unsigned long long limit = neg ? (unsigned long long)std::numeric_limits<long long>::max() + 1
                                       : (unsigned long long)std::numeric_limits<long long>::max();
  unsigned long long v = 0;
  for (; i < q.size() && q[i] >= '0' && q[i] <= '9'; i++) {
    unsigned d = unsigned(q[i] - '0');
    v = (v > (limit - d) / 10) ? limit : v * 10 + d;
  }
  if (neg) return v == limit ? std::numeric_limits<long long>::min() : -(long long)v;
  return (long long)v;
}

std::string maskPassword(const std::string& pass) {
  std::string out;
  for (size_t i = 0; i < pass.size(); i++) out += "\u2022";
  return out;
}

namespace {

Json logsJson(const std::vector<LogEntry>& entries) {
  Json list = Json::array();
  for (auto& e : entries)
    list.push_back(Json{{"id", e.ID}, {"time", e.Time}, {"src", e.Src}, {"level", e.Level}, {"msg", e.Msg}});
  return list;
}

Json warningsJson(const std::vector<Warning>& warnings) {
  Json list = Json::array();
  for (auto& w : warnings) {
    Json j = Json{{"level", w.level}, {"text", w.text}};
    if (!w.action.empty()) {
      j["action"] = w.action;
      j["actionLabel"] = w.actionLabel;
    }
    list.push_back(std::move(j));
  }
  return list;
}

// The settings as the page sees them: the passwords never leave the panel.
Json maskedSettings(Settings s) {
  s.MySQLRootPass = maskPassword(s.MySQLRootPass);
  s.RelayPass = maskPassword(s.RelayPass);
  return settingsObject(s);
}

// A service's answer, or `fallback` when no subsystem provides it.
template <typename R, typename F, typename... Args>
R ask(const F& fn, R fallback, Args&&... args) {
  return fn ? R(fn(std::forward<Args>(args)...)) : fallback;
}

}  // namespace

Json appState(App& a, long long since) {
  Settings settings;
  auto entries = a.logsSince(since, settings);

  const Services& sv = services();
  Json modules = Json::array();
  for (auto& m : a.modules) modules.push_back(m->info());
  Json components = ask(sv.componentsJson, Json::array(), a);

  Json s = Json::object();
  s["app"] = "Wendlor Panel";
  s["version"] = kPanelVersion;
  s["root"] = a.Root;
  s["modules"] = std::move(modules);
  s["components"] = std::move(components);
  s["settings"] = maskedSettings(settings);
  s["logs"] = logsJson(entries);
  s["warnings"] = warningsJson(appWarnings(a));
  s["php"] = ask(sv.phpVersion, std::string(), a);
  s["os"] = "linux";
  s["manager"] = a.layout().Manager;
  s["phpIni"] = a.layout().PHPIniDir;
  s["mailUnread"] = ask(sv.mailUnread, 0, a);
  s["mail"] = ask(sv.mailStatus, Json{{"on", false}, {"port", settings.SMTPPort}, {"error", ""}});
  s["node"] = ask(sv.nodeVersion, std::string(), a);
  s["ssl"] = Json{{"ready", ask(sv.sslReady, false, a)}, {"trusted", ask(sv.caTrusted, false, a)}};
  s["job"] = ask(sv.jobSnapshot, Json{{"busy", false}, {"stage", ""}, {"name", ""}});
  s["lan"] = settings.AllowLAN ? ask(sv.lanIP, std::string()) : "";
  s["updates"] = ask(sv.updatesSnapshot, Json{{"items", Json::object()}, {"checked", ""}, {"checking", false}});
  s["panelUpdate"] = ask(sv.panelUpdate, Json(nullptr));
  return s;
}
