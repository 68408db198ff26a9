#include "servers/php_settings.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/routes.h"
#include "core/text.h"
#include "servers/launcher.h"
#include "servers/module.h"
#include "servers/phpini.h"
#include "sites/sites.h"

namespace {

constexpr const char* kNoIni = "php.ini isn't there yet. Start Apache once, or install PHP";
// A PHP that hangs while loading its extensions must not hold the request forever.
constexpr auto kModuleListLimit = std::chrono::seconds(20);

// Where the system keeps its time-zone database, in the order it is looked up.
const char* const kZoneDirs[] = {"/usr/share/zoneinfo", "/usr/share/lib/zoneinfo", "/usr/lib/locale/TZ"};

// The php endpoint's POST body.
struct PHPRequest {
  std::string Action;
  std::vector<std::pair<std::string, std::string>> Values;
  std::string Name;
  bool Enabled = false;
};

std::string decodeValues(const Json& obj, std::vector<std::pair<std::string, std::string>>& out) {
  const Json* v = findKey(obj, "Values");
  if (!v || v->is_null()) return "";
  if (!v->is_object()) return "json: cannot unmarshal " + jsonTypeName(*v) + " into field Values of type map";
  for (auto& [key, val] : v->items()) {
    if (val.is_null()) {
      out.emplace_back(key, "");
      continue;
    }
    if (!val.is_string())
      return "json: cannot unmarshal " + jsonTypeName(val) + " into field Values." + key + " of type string";
    out.emplace_back(key, val.get<std::string>());
  }
  return "";
}

std::string decodePHPRequest(const std::string& body, PHPRequest& out) {
  Json j;
  std::string err = parseJsonObjectBody(body, j);
  if (!err.empty()) return err;
  FieldReader fr(j);
  fr.str("Action", out.Action);
  fr.str("Name", out.Name);
  fr.boolean("Enabled", out.Enabled);
  if (!fr.err.empty()) return fr.err;
  return decodeValues(j, out.Values);
}

bool isSettingKey(const std::string& key) {
  auto& keys = phpSettingKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A zone file of the database starts with the TZif magic; the tables and
// notes kept beside the zones don't.
bool isZoneFile(const std::string& path) {
  if (!fileExists(path)) return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4] = {};
  bool ok = read(fd, magic, sizeof magic) == sizeof magic && std::string(magic, 4) == "TZif";
  close(fd);
  return ok;
}

// Checks every entry first, so that a refused value leaves php.ini and the
// settings as they were. Gives the php.ini lines to set and the new zone.
std::string checkValues(const std::vector<std::pair<std::string, std::string>>& values,
                        std::vector<std::pair<std::string, std::string>>& lines, std::string& zone) {
  for (auto& [key, raw] : values) {
    std::string value = trimSpace(raw);
    // An empty field never clears a setting.
    if (!isSettingKey(key) || value.empty()) continue;
    if (!allowedIniValue(value)) return key + ": that value isn't allowed";
    if (key == "date.timezone") {
      if (!knownTimeZone(value)) return quote(value) + " isn't a time zone name (example: Europe/London)";
      zone = value;
      value = "\"" + value + "\"";
    }
    lines.emplace_back(key, value);
  }
  return "";
}

std::string setValues(App& a, const std::string& path, std::string text,
                      const std::vector<std::pair<std::string, std::string>>& values) {
  std::string eol = contains(text, "\r\n") ? "\r\n" : "\n";
  std::vector<std::pair<std::string, std::string>> lines;
  std::string zone;
  std::string err = checkValues(values, lines, zone);
  if (!err.empty()) return err;
  for (auto& [key, value] : lines) text = setIni(text, key, value, eol);
  err = writeFileAtomic(path, text, 0644);
  if (!err.empty()) return err;
  if (!zone.empty()) {
    // php.ini's zone is rewritten from the settings on every start, so the
    // settings must follow; a settings file that can't be written changes nothing here.
    Settings s = a.S();
    s.Timezone = zone;
    a.saveSettings(s);
  }
  a.log("apache", "ok", "PHP settings saved.");
  restartApacheSoon(a, "New PHP settings.");
  return "";
}

ApiResult phpEndpoint(App& a, const Request& r, const std::vector<std::string>&) {
  if (r.method == "GET") return ApiResult::ok(phpSettingsAnswer(a, a.layout()));
  std::string err = changePHPSettings(a, r.body());
  if (!err.empty()) return ApiResult::fail(err);
  return ApiResult::ok(okResp());
}

}  // namespace

const std::vector<std::string>& phpSettingKeys() {
  static const std::vector<std::string> keys = {
      "memory_limit",   "upload_max_filesize", "post_max_size",  "max_execution_time", "max_input_time",
      "max_input_vars", "display_errors",      "error_reporting", "short_open_tag",     "date.timezone",
  };
  return keys;
}

std::string phpIniPath(const App& a) { return joinPath(a.layout().PHPIniDir, "php.ini"); }

std::string iniValue(const std::string& text, const std::string& key) {
  RE2 re("(?m)^[ \t]*" + RE2::QuoteMeta(key) + "[ \t]*=[ \t]*(.*?)[ \t]*\r?$");
  std::string value;
  if (!RE2::PartialMatch(text, re, &value)) return "";
  size_t b = value.find_first_not_of('"');
  if (b == std::string::npos) return "";
  return value.substr(b, value.find_last_not_of('"') - b + 1);
}

bool allowedIniValue(const std::string& value) {
  static const RE2 pattern("^[A-Za-z0-9_ &~|^.:/+-]{1,80}$");
  return RE2::FullMatch(value, pattern);
}

bool knownTimeZone(const std::string& name) {
  if (name == "UTC") return true;
  // Names are paths inside the database and must stay there.
  if (name.empty() || name[0] == '/' || contains(name, "..")) return false;
  for (const char* dir : kZoneDirs)
    if (isZoneFile(joinPath(dir, name))) return true;
  return false;
}

std::vector<std::string> parseModuleList(const std::string& output) {
  std::vector<std::string> names;
  for (auto& line : split(replaceAll(output, "\r", ""), "\n")) {
    std::string name = trimSpace(line);
    if (name.empty() || name[0] == '[') continue;
    names.push_back(toLower(name));
  }
  std::sort(names.begin(), names.end());
  // Zend extensions are listed in both sections; each module is named once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> loadedModules(const App& a) {
  std::string php = phpCLI(a);
  if (php.empty()) return {};
  EnvMap env = EnvMap::fromList(a.panelEnv());
  RunResult r = runProgram({php, "-c", phpIniPath(a), "-m"}, kModuleListLimit, &env);
  return parseModuleList(r.out);
}

Json phpSettingsAnswer(App& a, const Layout& L) {
  std::string p = joinPath(L.PHPIniDir, "php.ini");
  if (!fileExists(p) && !L.PHPModule.empty()) writePHPIni(a);
  std::string text;
  if (!readFile(p, text)) text.clear();
  Json values = Json::object();
  for (auto& key : phpSettingKeys()) values[key] = iniValue(text, key);
  Json answer;
  answer["ini"] = p;
  answer["exists"] = fileExists(p);
  answer["values"] = values;
  answer["extensions"] = Json::array();
  answer["loaded"] = loadedModules(a);
  answer["canToggle"] = false;
  answer["version"] = phpVersion(a);
  answer["os"] = "linux";
  return answer;
}

std::string changePHPSettings(App& a, const std::string& body) {
  std::string path = phpIniPath(a);
  std::string text;
  if (!readFile(path, text)) return kNoIni;
  PHPRequest req;
  std::string err = decodePHPRequest(body, req);
  if (!err.empty()) return err;
  // This build's PHP comes from the system packages: no extension can be switched here.
  if (req.Action == "ext") return "extension " + req.Name + " isn't available";
  if (req.Action != "set") return "unknown action";
  return setValues(a, path, std::move(text), req.Values);
}

void restartApacheSoon(App& a, const std::string& why) {
  for (auto [id, name] : {std::pair<const char*, const char*>{"apache", "Apache"}, {"nginx", "Nginx"}}) {
    Module* m = a.module(id);
    if (!m || !m->Running()) continue;
    a.log(id, "info", why + " Restarting " + name + "\u2026");
    std::thread([m] {
      if (m->Stop()) m->Start();
    }).detach();
  }
}

static RouteRegistrar phpRoute("php", true, phpEndpoint);
