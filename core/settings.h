// The user's settings: one record with a fixed field table that gives the JSON
// key, the default and the order of the keys in wendlor.json.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>
#include <utility>

// X(type, Field, "jsonKey", default). The order is the file's key order.
#define WENDLOR_SETTINGS_FIELDS(X)                     \
  X(Int, ApachePort, "apachePort", 80)                 \
  X(Int, MySQLPort, "mysqlPort", 3306)                 \
  X(Bool, AllowLAN, "allowLan", false)                 \
  X(Bool, AutoStartApache, "autoStartApache", false)   \
  X(Bool, AutoStartMySQL, "autoStartMysql", false)     \
  X(Bool, StopOnExit, "stopOnExit", true)              \
  X(Str, Editor, "editor", "notepad.exe")              \
  X(Str, Timezone, "timezone", "")                     \
  X(Str, PHPBranch, "phpBranch", "auto")               \
  X(Str, MariaDBBranch, "mariadbBranch", "auto")       \
  X(Str, MySQLRootPass, "mysqlRootPassword", "")       \
  X(Str, TLD, "tld", "localhost")                      \
  X(Bool, HTTPS, "https", true)                        \
  X(Int, HTTPSPort, "httpsPort", 443)                  \
  X(Bool, MailCatcher, "mailCatcher", true)            \
  X(Int, SMTPPort, "smtpPort", 1025)                   \
  X(Bool, AutoBackup, "autoBackup", true)              \
  X(Int, BackupKeep, "backupKeep", 7)                  \
  X(Bool, OpenAtLogin, "openAtLogin", false)           \
  X(Bool, CheckUpdates, "checkUpdates", true)          \
  X(Bool, AutoUpdate, "autoUpdate", true)              \
  X(Str, ShareDomain, "shareDomain", "")               \
  X(Int, NginxPort, "nginxPort", 8081)                 \
  X(Int, NginxHTTPSPort, "nginxHttpsPort", 8444)       \
  X(Bool, AutoStartNginx, "autoStartNginx", false)     \
  X(Int, RedisPort, "redisPort", 6379)                 \
  X(Int, PGPort, "pgPort", 5432)                       \
  X(Bool, AutoStartRedis, "autoStartRedis", false)     \
  X(Bool, AutoStartPostgres, "autoStartPostgres", false) \
  X(Str, RelayHost, "relayHost", "")                   \
  X(Int, RelayPort, "relayPort", 0)                    \
  X(Str, RelaySecurity, "relaySecurity", "")           \
  X(Str, RelayUser, "relayUser", "")                   \
  X(Str, RelayPass, "relayPassword", "")               \
  X(Str, RelayFrom, "relayFrom", "")

struct Settings {
  using Int = long long;
  using Bool = bool;
  using Str = std::string;
#define WENDLOR_SETTINGS_MEMBER(type, field, key, def) type field = def;
  WENDLOR_SETTINGS_FIELDS(WENDLOR_SETTINGS_MEMBER)
#undef WENDLOR_SETTINGS_MEMBER
  bool operator==(const Settings&) const = default;
};

struct PortRights;
// The built-in settings, with this computer's time zone (else "UTC"), and
// Apache on 8080 and 8443 where this process may not open 80 and 443.
Settings defaultSettings();
Settings defaultSettings(const PortRights& rights);
// The computer's time zone name, "" when none can be found.
std::string localTimezone();
// The settings as one JSON object: all keys in table order.
nlohmann::ordered_json settingsObject(const Settings& s);
// wendlor.json's text: all keys in table order, two-space indent, no final newline.
std::string encodeSettingsFile(const Settings& s);
// Reads a settings file's text over `s`, key by key; returns the decoder's
// error text ("" when every key was taken).
std::string decodeSettingsOver(const std::string& text, Settings& s);
// Reads the members of a decoded JSON object over `s`, key by key; returns the
// first type error ("" when every key was taken).
std::string decodeSettingsObject(const nlohmann::ordered_json& obj, Settings& s);

// Value rules shared by the settings endpoint and the loaded file, for values
// that end up in other programs' configuration files.
bool oneLineSetting(const std::string& v);  // no CR or LF
bool timezoneSetting(const std::string& tz);  // also no '"': php.ini holds it quoted
bool tldSetting(const std::string& tld);      // "localhost" or "test"
// Runs those rules over settings read from wendlor.json, which the user may
// have edited by hand: each value that fails goes back to its default.
// Returns one warning for each.
std::vector<std::string> checkLoadedSettings(Settings& s);

// Nginx's HTTP and HTTPS ports, each falling back to its default when 0.
std::pair<int, int> nginxPorts(const Settings& s);
