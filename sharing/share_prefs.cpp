/*
 * Keeps two small files: the per-site share choices in config/share.json and this computer's
 * device key in config/device.key, each behind its own mutex. Saving a choice reads the whole
 * file, replaces one site's entry and rewrites it all under prefsMu, so concurrent saves for
 * different sites both survive. deviceKey makes and stores a key only when no valid one is on
 * disk, and its lock keeps two callers from each making a different key.
 */
#include "sharing/share_prefs.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace {

std::mutex prefsMu;
std::mutex deviceKeyMu;

std::map<std::string, SharePref> readPrefs(const std::string& path) {
  std::map<std::string, SharePref> out;
  std::string text;
  Json j;
  // A missing or broken file yields no choices; entries that aren't objects are skipped and the
  // rest are kept.
  if (!readFile(path, text) || !parseJsonWhole(text, j).empty() || !j.is_object()) return out;
  for (auto& [site, v] : j.items()) {
    if (!v.is_object()) continue;
    SharePref p;
    FieldReader fr(v);
    fr.str("via", p.Via);
    fr.str("server", p.Server);
    fr.str("name", p.Name);
    out[site] = p;
  }
  return out;
}

// Accepts exactly 64 lower-case hex digits, the form deviceKey writes; anything else, upper case
// included, counts as no key.
bool validKey(const std::string& k) {
  if (k.size() != 64) return false;
  for (char c : k)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Json sharePrefsJson(const std::map<std::string, SharePref>& prefs) {
  Json j = Json::object();
  for (auto& [name, p] : prefs) {  // std::map: sorted by site name
    Json e{{"via", p.Via}};
    if (!p.Server.empty()) e["server"] = p.Server;
    if (!p.Name.empty()) e["name"] = p.Name;
    j[name] = e;
  }
  return j;
}

std::map<std::string, SharePref> sharePrefs(App& a) {
  std::lock_guard<std::mutex> l(prefsMu);
  return readPrefs(a.path("config/share.json"));
}

void saveSharePref(App& a, const std::string& site, const SharePref& pref) {
  std::lock_guard<std::mutex> l(prefsMu);
  std::string path = a.path("config/share.json");
  auto prefs = readPrefs(path);
  prefs[site] = pref;
  mkdirAll(a.path("config"), 0755);
  writeFileAtomic(path, encodeJsonFile(sharePrefsJson(prefs)), 0644);
}

std::string deviceKey(App& a, std::string& err) {
  std::lock_guard<std::mutex> l(deviceKeyMu);
  err.clear();
  std::string path = a.path("config/device.key");
  std::string text;
  // A stored key that fails validKey is replaced by a new one.
  if (readFile(path, text)) {
    std::string k = trimSpace(text);
    if (validKey(k)) return k;
  }
  unsigned char raw[32];
  size_t got = 0;
  // getrandom can return fewer bytes than asked for or be interrupted, so this loops until all 32
  // bytes are in; those 32 bytes become the 64 hex digits that validKey expects.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = "random source: " + errnoText(errno);
      return "";
    }
    got += size_t(n);
  }
  std::string key = hexLower(raw, sizeof raw);
  mkdirAll(a.path("config"), 0700);
  err = writeFileAtomic(path, key + "\n", 0600, false);
  return err.empty() ? key : "";
}
