/*
 * Builds the default settings, converts settings to and from JSON through the
 * WENDLOR_SETTINGS_FIELDS table, and applies the value rules to hand-edited files. Each macro
 * expansion yields one statement per table row, so a new row in the table is encoded and decoded
 * with no other change.
 */
#include "core/settings.h"

#include <unistd.h>

#include <climits>

#include "core/files.h"
#include "core/json.h"
#include "core/net.h"
#include "core/text.h"

std::string localTimezone() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/etc/localtime", buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, size_t(n));
    size_t at = target.find("zoneinfo/");
    // For example, a link to /usr/share/zoneinfo/Europe/Berlin gives Europe/Berlin; 9 is the
    // length of "zoneinfo/".
    if (at != std::string::npos) return target.substr(at + 9);
  }
  std::string tz;
  // Used when /etc/localtime isn't a link or names no zoneinfo path.
  if (readFile("/etc/timezone", tz)) return trimSpace(tz);
  return "";
}

Settings defaultSettings() { return defaultSettings(currentPortRights()); }

Settings defaultSettings(const PortRights& rights) {
  Settings s;
  // Apache's usual ports only where this process may open them, so that the
  // first start works for a normal user too.
  if (!mayOpenPort(rights, int(s.ApachePort))) s.ApachePort = 8080;
  if (!mayOpenPort(rights, int(s.HTTPSPort))) s.HTTPSPort = 8443;
  s.Timezone = localTimezone();
  if (s.Timezone.empty()) s.Timezone = "UTC";
  return s;
}

Json settingsObject(const Settings& s) {
  Json j = Json::object();
#define WENDLOR_SETTINGS_PUT(type, field, key, def) j[key] = s.field;
  WENDLOR_SETTINGS_FIELDS(WENDLOR_SETTINGS_PUT)
#undef WENDLOR_SETTINGS_PUT
  return j;
}

std::string encodeSettingsFile(const Settings& s) { return encodeJsonFile(settingsObject(s)); }

bool oneLineSetting(const std::string& v) { return v.find_first_of("\r\n") == std::string::npos; }

bool timezoneSetting(const std::string& tz) { return tz.find_first_of("\"\r\n") == std::string::npos; }

bool tldSetting(const std::string& tld) { return tld == "localhost" || tld == "test"; }

std::vector<std::string> checkLoadedSettings(Settings& s) {
  // The defaults come from defaultSettings(), so a rejected timezone falls back to the local zone
  // or to UTC.
  const Settings defs = defaultSettings();
  std::vector<std::string> warnings;
  // The value itself is not repeated: it may be a password, or hold line breaks.
  auto check = [&warnings](bool ok, const char* key, std::string& value, const std::string& def) {
    if (ok) return;
    warnings.push_back("wendlor.json: the " + quote(key) + " value can't be used, so its default " + quote(def) +
                       " is used instead.");
    value = def;
  };
  // Only these seven text fields are checked. A bad value is replaced in place, so `s` can be used
  // afterwards.
  check(tldSetting(s.TLD), "tld", s.TLD, defs.TLD);
  check(timezoneSetting(s.Timezone), "timezone", s.Timezone, defs.Timezone);
  check(oneLineSetting(s.Editor), "editor", s.Editor, defs.Editor);
  check(oneLineSetting(s.RelayHost), "relayHost", s.RelayHost, defs.RelayHost);
  check(oneLineSetting(s.RelayUser), "relayUser", s.RelayUser, defs.RelayUser);
  check(oneLineSetting(s.RelayPass), "relayPassword", s.RelayPass, defs.RelayPass);
  check(oneLineSetting(s.RelayFrom), "relayFrom", s.RelayFrom, defs.RelayFrom);
  return warnings;
}

namespace {
// The overload is chosen by the member's type in the table (Int, Bool or Str), so each key is read
// with the matching FieldReader call.
void readField(FieldReader& r, const char* key, long long& v) { r.integer(key, v); }
void readField(FieldReader& r, const char* key, bool& v) { r.boolean(key, v); }
void readField(FieldReader& r, const char* key, std::string& v) { r.str(key, v); }
}  // namespace

std::string decodeSettingsOver(const std::string& text, Settings& s) {
  Json j;
  std::string err = parseJsonWhole(text, j);
  if (!err.empty()) return err;
  if (!j.is_object()) return "json: cannot unmarshal " + jsonTypeName(j) + " into the settings object";
  // Keys that are absent from the text keep whatever `s` already held.
  return decodeSettingsObject(j, s);
}

std::string decodeSettingsObject(const Json& j, Settings& s) {
  FieldReader r(j);
#define WENDLOR_SETTINGS_GET(type, field, key, def) readField(r, key, s.field);
  WENDLOR_SETTINGS_FIELDS(WENDLOR_SETTINGS_GET)
#undef WENDLOR_SETTINGS_GET
  return r.err;
}

std::pair<int, int> nginxPorts(const Settings& s) {
  Settings d;
  // A default-built Settings supplies the table defaults, so a NginxPort of 0 becomes 8081 and a
  // NginxHTTPSPort of 0 becomes 8444.
  return {int(s.NginxPort ? s.NginxPort : d.NginxPort), int(s.NginxHTTPSPort ? s.NginxHTTPSPort : d.NginxHTTPSPort)};
}
