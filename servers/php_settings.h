// The common php.ini settings the page edits: reading a key's value out of the
// panel's php.ini, changing the ten known keys with checked values, the list of
// modules PHP reports as loaded, and the restart of the running web servers
// that makes a change take effect.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

struct App;
struct Layout;

// The php.ini keys the page shows and changes, in the page's order.
const std::vector<std::string>& phpSettingKeys();

// <PHPIniDir>/php.ini of the current layout: the php.ini Apache and the pools use.
std::string phpIniPath(const App& a);

// The value of the first active line of `key` (quotes at either end removed),
// "" when the key has no active line.
std::string iniValue(const std::string& text, const std::string& key);

// Whether a trimmed value may go into php.ini: 1 to 80 characters of letters,
// digits and " _&~|^.:/+-"; nothing that could end the line or start a comment.
bool allowedIniValue(const std::string& value);
// Whether `name` is a zone of the system's time-zone database ("Europe/London").
bool knownTimeZone(const std::string& name);

// The module names of `php -m` output: lower-case, sorted, each once, without
// the bracketed section headings and blank lines.
std::vector<std::string> parseModuleList(const std::string& output);
// The modules the PHP command line loads with the panel's php.ini.
std::vector<std::string> loadedModules(const App& a);

// The GET answer of the php endpoint for layout `L`; writes a missing php.ini
// first when PHP's Apache module is there.
nlohmann::ordered_json phpSettingsAnswer(App& a, const Layout& L);
// The POST of the php endpoint: "" or the refusal.
std::string changePHPSettings(App& a, const std::string& body);

// Restarts Apache and Nginx, each on a thread of its own, when they run; `why`
// opens the log line. Returns at once.
void restartApacheSoon(App& a, const std::string& why);
