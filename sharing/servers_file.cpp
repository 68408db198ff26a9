// The saved server panels (config/servers.json), the lookup by id or name,
// panel address normalisation and the free tunnel service's stand-in.
#include <re2/re2.h>

#include <mutex>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/outside.h"
#include "core/text.h"
#include "sharing/server.h"
#include "sharing/share_prefs.h"

namespace {

// One program-wide lock for the servers file.
std::mutex serversMu;

// Reads the saved list all or nothing: a missing or unparsable file, a top level that isn't an
// array, any entry that isn't an object or any field of the wrong kind gives an empty list, never
// a partial one.
std::vector<Server> readServersFile(const std::string& path) {
  std::string text;
  Json j;
  if (!readFile(path, text) || !parseJsonWhole(text, j).empty() || !j.is_array()) return {};
  std::vector<Server> out;
  for (auto& e : j) {
    if (!e.is_object()) return {};
    Server s;
    FieldReader fr(e);
    fr.str("id", s.ID);
    fr.str("name", s.Name);
    fr.str("url", s.URL);
    fr.str("token", s.Token);
    fr.str("account", s.Account);
    fr.str("fingerprint", s.Fingerprint);
    fr.str("added", s.Added);
    if (!fr.err.empty()) return {};
    out.push_back(s);
  }
  return out;
}

// Replaces the whole file with the list and returns the write's error text, "" on success; both
// callers hold serversMu.
std::string writeServersFile(App& a, const std::vector<Server>& list) {
  Json j = nullptr;  // an emptied list is written as null
  if (!list.empty()) {
    j = Json::array();
    for (auto& s : list) j.push_back(serverToJson(s));
  }
  mkdirAll(a.path("config"), 0755);
  // Tokens live here: always 0600, whatever mode an older file had.
  return writeFileAtomic(a.path("config/servers.json"), encodeJsonFile(j), 0600, false);
}

}  // namespace

// account and fingerprint are left out when empty, while id, name, url, token and added are always
// written.
Json serverToJson(const Server& s) {
  Json j{{"id", s.ID}, {"name", s.Name}, {"url", s.URL}, {"token", s.Token}};
  if (!s.Account.empty()) j["account"] = s.Account;
  if (!s.Fingerprint.empty()) j["fingerprint"] = s.Fingerprint;
  j["added"] = s.Added;
  return j;
}

std::vector<Server> loadServers(App& a) {
  std::lock_guard<std::mutex> l(serversMu);
  return readServersFile(a.path("config/servers.json"));
}

std::string saveServers(App& a, const std::vector<Server>& list) {
  std::lock_guard<std::mutex> l(serversMu);
  return writeServersFile(a, list);
}

// Read, change and write happen under one hold of the lock, so two updates can't lose each other's
// edits. An error from change leaves the file untouched, and an unreadable file reaches change as
// an empty list.
std::string updateServers(App& a, const std::function<std::string(std::vector<Server>&)>& change) {
  std::lock_guard<std::mutex> l(serversMu);
  auto list = readServersFile(a.path("config/servers.json"));
  std::string err = change(list);
  if (!err.empty()) return err;
  return writeServersFile(a, list);
}

std::string findServer(App& a, const std::string& name, Server& out) {
  // An empty name or the fixed id means the free tunnel service, not a saved entry.
  if (name.empty() || name == "wendlor") return freeTunnelServer(a, out);
  // Matches the exact id or the name ignoring case; the first such entry in file order wins.
  std::string lower = toLower(name);
  for (auto& s : loadServers(a)) {
    if (s.ID == name || toLower(s.Name) == lower) {
      out = s;
      return "";
    }
  }
  return "no saved server called " + quote(name);
}

std::string freeTunnelServer(App& a, Server& out) {
  std::string err;
  std::string key = deviceKey(a, err);
  if (!err.empty()) return "couldn't make this computer's tunnel key: " + err;
  out = Server{};
  out.ID = "wendlor";
  out.Name = freeTunnelDomain();
  out.URL = outsideURL("tunnel");
  out.Device = key;
  return "";
}

std::string normalizeServerURL(const std::string& typed, std::string& err) {
  static const RE2 panelAddress(R"(^https://[A-Za-z0-9.-]+(:\d{1,5})?$)");
  err.clear();
  std::string u = typed;
  while (!u.empty() && u.back() == '/') u.pop_back();
  u = trimSpace(u);
  if (!contains(u, "://")) u = "https://" + u;
  if (startsWith(u, "http://")) {
    err = "use the panel's https:// address (tokens must never travel unencrypted)";
    return "";
  }
  // The host part: after the scheme, before any path, after any user part.
  std::string authority = u.substr(u.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // With no '@', rfind gives npos and npos + 1 wraps to 0, so the whole authority is the host.
  std::string host = authority.substr(authority.rfind('@') + 1);
  size_t colon = host.rfind(':');
  bool bracketed = !host.empty() && host[0] == '[';
  bool hasPort = colon != std::string::npos && (!bracketed || colon > host.find(']')) && colon + 1 < host.size();
  if (!hasPort) u += ":8443";
  // The pattern admits only https, a host of letters, digits, dots and hyphens, and a port of one
  // to five digits.
  if (!RE2::FullMatch(u, panelAddress)) {
    err = "that doesn't look like a panel address (example: https://panel.example.com:8443)";
    return "";
  }
  return u;
}
