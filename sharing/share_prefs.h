// Two small files of sharing in config/: the per-site choice of the last
// successful share, and this computer's key for the free tunnel service.
#pragma once
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct App;

// One site's remembered share: through which server, under which link name.
struct SharePref {
  std::string Via = "wendlor";
  std::string Server;
  std::string Name;
};

// The remembered choices by site name; a missing or broken file gives none.
std::map<std::string, SharePref> sharePrefs(App& a);
// The choices as the file and the share endpoint show them, sorted by site.
nlohmann::ordered_json sharePrefsJson(const std::map<std::string, SharePref>& prefs);
// Adds or replaces one site's choice; write failures are ignored.
void saveSharePref(App& a, const std::string& site, const SharePref& pref);

// This computer's device key (64 lower-case hex digits), made and stored in
// config/device.key (0600) the first time; "" or the error in `err`.
std::string deviceKey(App& a, std::string& err);
