/*
 * Builds the state answer that the page reads: modules, components, masked settings, new log
 * entries and the status of each optional service. stateParts collects a head object, the log
 * entries and a tail object. encodeAppState splices the entries' ready-made encoded text between
 * head and tail without encoding them again, and appState parses that text back when a value is
 * needed.
 */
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
    // Once the next digit would pass the limit, the value stays at the limit.
    // "99999999999999999999" gives the largest long long, "-9223372036854775808" the smallest, and
    // "12abc" gives 12.
    v = (v > (limit - d) / 10) ? limit : v * 10 + d;
  }
  // The negative limit is one past the positive maximum, so it maps straight to min instead of
  // negating a value that doesn't fit.
  if (neg) return v == limit ? std::numeric_limits<long long>::min() : -(long long)v;
  return (long long)v;
}

std::string maskPassword(const std::string& pass) {
  std::string out;
  for (size_t i = 0; i < pass.size(); i++) out += "\u2022";
  return out;
}

namespace {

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
  // `s` is a copy, so the caller's passwords are left untouched.
  s.MySQLRootPass = maskPassword(s.MySQLRootPass);
  s.RelayPass = maskPassword(s.RelayPass);
  return settingsObject(s);
}

// A service's answer, or `fallback` when no subsystem provides it.
template <typename R, typename F, typename... Args>
R ask(const F& fn, R fallback, Args&&... args) {
  // An empty std::function means the subsystem is absent, so the call is skipped and the fallback
  // is returned.
  return fn ? R(fn(std::forward<Args>(args)...)) : fallback;
}

}  // namespace

namespace {

// The state answer in three pieces: the members before the log, the log
// entries, and the members after it.
struct StateParts {
  Json head = Json::object();
  std::vector<LogEntry> logs;
  Json tail = Json::object();
};

StateParts stateParts(App& a, long long since) {
  StateParts p;
  Settings settings;
  // `settings` goes to logsSince along with `since`. The settings used below (the masked copy, the
  // mail port and the LAN flag) are then read from it.
  p.logs = a.logsSince(since, settings);

  const Services& sv = services();
  Json modules = Json::array();
  for (auto& m : a.modules) modules.push_back(m->info());
  Json components = ask(sv.componentsJson, Json::array(), a);

  Json& s = p.head;
  s["app"] = "Wendlor Panel";
  s["version"] = kPanelVersion;
  s["root"] = a.Root;
  s["modules"] = std::move(modules);
  s["components"] = std::move(components);
  s["settings"] = maskedSettings(settings);
  Json& t = p.tail;
  t["warnings"] = warningsJson(appWarnings(a));
  t["php"] = ask(sv.phpVersion, std::string(), a);
  t["os"] = "linux";
  t["manager"] = a.layout().Manager;
  t["phpIni"] = a.layout().PHPIniDir;
  t["mailUnread"] = ask(sv.mailUnread, 0, a);
  t["mail"] = ask(sv.mailStatus, Json{{"on", false}, {"port", settings.SMTPPort}, {"error", ""}});
  t["node"] = ask(sv.nodeVersion, std::string(), a);
  t["ssl"] = Json{{"ready", ask(sv.sslReady, false, a)}, {"trusted", ask(sv.caTrusted, false, a)}};
  t["job"] = ask(sv.jobSnapshot, Json{{"busy", false}, {"stage", ""}, {"name", ""}});
  // The LAN address is asked for only when LAN access is on.
  t["lan"] = settings.AllowLAN ? ask(sv.lanIP, std::string()) : "";
  t["updates"] = ask(sv.updatesSnapshot, Json{{"items", Json::object()}, {"checked", ""}, {"checking", false}});
  t["panelUpdate"] = ask(sv.panelUpdate, Json(nullptr));
  return p;
}

}  // namespace

// The answer as a value, read back from the text that is sent.
Json appState(App& a, long long since) {
  Json s;
  parseJsonWhole(encodeAppState(a, since), s);
  return s;
}

std::string encodeAppState(App& a, long long since) {
  StateParts p = stateParts(a, since);
  std::string head = encodeJson(p.head), tail = encodeJson(p.tail);
  std::string out;
  size_t logBytes = 0;
  for (auto& e : p.logs) logBytes += e.Encoded.size() + 1;
  // The 16 extra bytes cover the text inserted around the entries.
  out.reserve(head.size() + logBytes + tail.size() + 16);
  // For example, a head of {"a":1} and a tail of {"b":2} with entries x and y give
  // {"a":1,"logs":[x,y],"b":2}. Head and tail always hold members, so an empty object never has to
  // be spliced.
  out.append(head, 0, head.size() - 1);  // without its closing brace
  out += ",\"logs\":[";
  for (size_t i = 0; i < p.logs.size(); i++) {
    if (i) out += ',';
    out += p.logs[i].Encoded;
  }
  out += "],";
  out.append(tail, 1, std::string::npos);  // without its opening brace
  return out;
}
