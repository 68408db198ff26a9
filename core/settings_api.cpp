/*
 * Turns a posted settings body into a checked Settings value, stores it through App, then brings
 * the running system in line. checkSettings decodes the body over zeroSettings, normalises ports
 * and text, and restores masked passwords from the current settings. saveSettingsWith runs that
 * check and saves, and only on success calls followUp, which compares the old and new values to
 * restart services or log hints.
 */
#include "core/settings_api.h"

#include <utility>
#include <vector>

#include "core/api.h"
#include "core/app.h"
#include "core/desktop.h"
#include "core/json.h"
#include "core/module.h"
#include "core/services.h"
#include "core/text.h"

// The mail-catcher service is copied when the object is built, so it is empty when no subsystem
// registered one; followUp checks for that.
SettingsEffects::SettingsEffects() : restartMailCatcher(services().startMailCatcher) {}

namespace {

// Every field false, 0 or empty: keys missing from a posted body count as that.
Settings zeroSettings() {
  Settings s;
// A file load reads over the defaults, but a posted body starts from all-zero values. An omitted
// port therefore reads as 0 and is handled in checkPorts.
#define WENDLOR_SETTINGS_ZERO(type, field, key, def) s.field = Settings::type{};
  WENDLOR_SETTINGS_FIELDS(WENDLOR_SETTINGS_ZERO)
#undef WENDLOR_SETTINGS_ZERO
  return s;
}

bool validPort(long long p) { return p >= 1 && p <= 65535; }

bool hasLineBreak(const std::string& s) { return !oneLineSetting(s); }

// A password sent back as the mask the state answer showed stands for the stored one.
bool isMask(const std::string& s) {
  // An empty password is not a mask, so sending "" clears the stored one.
  if (s.empty()) return false;
  // The bullet is three bytes in UTF-8, so the text is compared in steps of three. Two bullets
  // (six bytes) match, while a short tail or any other byte fails.
  for (size_t i = 0; i < s.size(); i += 3)
    if (s.compare(i, 3, "\u2022") != 0) return false;
  return true;
}

void zeroMeansDefault(long long& port, long long def) {
  if (port == 0) port = def;
}

// The servers that must never share a port, in the order their errors name them.
std::vector<std::pair<const char*, long long>> exclusivePorts(const Settings& s) {
  return {{"Apache", s.ApachePort}, {"MySQL", s.MySQLPort},   {"HTTPS", s.HTTPSPort},
          {"Mail", s.SMTPPort},     {"Redis", s.RedisPort},   {"PostgreSQL", s.PGPort}};
}

std::string checkPorts(Settings& s) {
  // Apache and MySQL have no fallback for 0, so 0 is refused for them.
  if (!validPort(s.ApachePort) || !validPort(s.MySQLPort)) return "ports must be between 1 and 65535";
  Settings defs = defaultSettings();
  zeroMeansDefault(s.HTTPSPort, defs.HTTPSPort);
  zeroMeansDefault(s.NginxPort, defs.NginxPort);
  zeroMeansDefault(s.NginxHTTPSPort, defs.NginxHTTPSPort);
  zeroMeansDefault(s.RedisPort, defs.RedisPort);
  zeroMeansDefault(s.PGPort, defs.PGPort);
  // SMTP falls back to the literal 1025, not to defs. A BackupKeep of 0 or less becomes 7, and an
  // unknown TLD becomes localhost without an error.
  zeroMeansDefault(s.SMTPPort, 1025);
  if (s.BackupKeep <= 0) s.BackupKeep = 7;
  if (!tldSetting(s.TLD)) s.TLD = "localhost";

  std::vector<std::pair<const char*, long long>> taken;
  // Each port is compared with every earlier one, so an error names the servers in exclusivePorts'
  // order. Apache 8080 with HTTPS 8080 gives "Apache and HTTPS can't use the same port (8080)".
  for (auto& [label, port] : exclusivePorts(s)) {
    if (!validPort(port)) return sprintf_("the %s port must be between 1 and 65535", label);
    for (auto& [earlier, used] : taken)
      if (used == port) return sprintf_("%s and %s can't use the same port (%lld)", earlier, label, port);
    taken.push_back({label, port});
  }
  // Nginx runs beside Apache by design, so only the other servers' ports are off limits.
  for (auto& [label, port] : {std::pair<const char*, long long>{"Nginx", s.NginxPort}, {"Nginx HTTPS", s.NginxHTTPSPort}}) {
    if (!validPort(port)) return sprintf_("the %s port must be between 1 and 65535", label);
    if (port == s.MySQLPort || port == s.SMTPPort || port == s.RedisPort || port == s.PGPort)
      return sprintf_("%s can't use port %lld: a database or the mail catcher uses it", label, port);
  }
  if (s.NginxPort == s.NginxHTTPSPort)
    return sprintf_("Nginx and Nginx HTTPS can't use the same port (%lld)", s.NginxPort);
  return "";
}

std::string checkOutgoingMail(Settings& s, const Settings& current) {
  // A mask sent back stands for the stored password. The current one is restored here, before the
  // line-break check below looks at it.
  if (isMask(s.MySQLRootPass)) s.MySQLRootPass = current.MySQLRootPass;
  if (isMask(s.RelayPass)) s.RelayPass = current.RelayPass;
  s.RelayHost = trimSpace(s.RelayHost);
  s.RelayUser = trimSpace(s.RelayUser);
  if (s.RelayPort < 0 || s.RelayPort > 65535) return "the outgoing mail port must be between 1 and 65535";
  // Any value other than ssl or none, the empty one included, becomes starttls.
  if (s.RelaySecurity != "ssl" && s.RelaySecurity != "none") s.RelaySecurity = "starttls";
  if (hasLineBreak(s.RelayHost) || hasLineBreak(s.RelayUser) || hasLineBreak(s.RelayPass) || hasLineBreak(s.RelayFrom))
    return "invalid characters in the outgoing mail settings";
  return "";
}

bool moduleRunning(const App& a, const std::string& id) {
  Module* m = a.module(id);
  return m && m->Running();
}

void followUp(App& a, const Settings& old, const Settings& now, const SettingsEffects& fx) {
  a.log("panel", "ok", "Settings saved.");
  bool mailChanged = old.MailCatcher != now.MailCatcher || old.SMTPPort != now.SMTPPort;
  if (mailChanged && fx.restartMailCatcher) fx.restartMailCatcher(a);
  if (old.OpenAtLogin != now.OpenAtLogin) {
    std::string err = setOpenAtLogin(now.OpenAtLogin);
    // A failure here is only logged; the settings are already saved.
    if (!err.empty()) a.log("panel", "warn", "Couldn't change " + quote("open at sign-in") + ": " + err);
  }
  // A mail change also asks for an Apache restart, as TLD and HTTPS changes do. This step is
  // skipped when no restartApacheSoon service is registered.
  if (old.TLD != now.TLD || old.HTTPS != now.HTTPS || old.HTTPSPort != now.HTTPSPort || mailChanged)
    if (auto restart = services().restartApacheSoon) restart(a, "New settings.");
  // Nginx, Apache and MySQL are not restarted here. A hint is logged, and only when that module is
  // running.
  if ((old.NginxPort != now.NginxPort || old.NginxHTTPSPort != now.NginxHTTPSPort) && moduleRunning(a, "nginx"))
    a.log("nginx", "info", "Restart Nginx to use the new ports.");
  if (now.TLD == "test" && old.TLD != "test")
    a.log("panel", "info",
          "With .test addresses, click " + quote("Update hosts file") +
              " on the Sites page (your computer asks for permission).");
  if ((old.ApachePort != now.ApachePort || old.AllowLAN != now.AllowLAN || old.Timezone != now.Timezone) &&
      moduleRunning(a, "apache"))
    a.log("apache", "info", "Restart Apache to use the new settings.");
  if ((old.MySQLPort != now.MySQLPort || old.AllowLAN != now.AllowLAN) && moduleRunning(a, "mysql"))
    a.log("mysql", "info", "Restart MySQL to use the new settings.");
}

}  // namespace

std::string checkSettings(const std::string& body, const Settings& current, Settings& out) {
  Json j;
  std::string err = parseJsonObjectBody(body, j);
  if (!err.empty()) return err;
  Settings s = zeroSettings();
  err = decodeSettingsObject(j, s);
  if (!err.empty()) return err;
  err = checkPorts(s);
  if (!err.empty()) return err;
  if (s.Editor.empty()) s.Editor = "notepad.exe";
  // Trimmed first, so a zone of blanks falls back to UTC like an empty one.
  s.Timezone = trimSpace(s.Timezone);
  if (s.Timezone.empty()) s.Timezone = "UTC";
  err = checkOutgoingMail(s, current);
  if (!err.empty()) return err;
  // The zone is written into php.ini between double quotes, one line.
  if (!timezoneSetting(s.Timezone)) return "invalid characters in settings";
  if (hasLineBreak(s.Editor)) return "invalid characters in settings";
  // `out` is written only here, so it stays as it was after any refusal.
  out = std::move(s);
  return "";
}

std::string saveSettingsWith(App& a, const std::string& body, const SettingsEffects& fx) {
  Settings old = a.S();
  Settings now;
  std::string err = checkSettings(body, old, now);
  if (!err.empty()) return err;
  // followUp runs only after the store succeeds, and it compares against `old`, copied before the
  // check.
  err = a.saveSettings(now);
  if (!err.empty()) return err;
  followUp(a, old, now, fx);
  return "";
}

std::string saveSettingsRequest(App& a, const std::string& body) { return saveSettingsWith(a, body, SettingsEffects()); }
