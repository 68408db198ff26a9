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
    if (at != std::string::npos) return target.substr(at + 9);
  }
  std::string tz;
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

namespace {
void readField(FieldReader& r, const char* key, long long& v) { r.integer(key, v); }
void readField(FieldReader& r, const char* key, bool& v) { r.boolean(key, v); }
void readField(FieldReader& r, const char* key, std::string& v) { r.str(key, v); }
}  // namespace

std::string decodeSettingsOver(const std::string& text, Settings& s) {
  Json j;
  std::string err = parseJsonWhole(text, j);
  if (!err.empty()) return err;
  if (!j.is_object()) return "json: cannot unmarshal " + jsonTypeName(j) + " into the settings object";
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
  return {int(s.NginxPort ? s.NginxPort : d.NginxPort), int(s.NginxHTTPSPort ? s.NginxHTTPSPort : d.NginxHTTPSPort)};
}
