/*
 * Tests how the app builds its settings: defaults chosen from the process's right to open low
 * ports, a JSON file read over them key by key, values that fail the settings checks falling back
 * with one warning each, and a save that writes every key and reads back equal. Each case uses its
 * own TempDir, so no file or log carries over between cases; warnings are read back from the
 * in-memory log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/app.h"
#include "core/json.h"
#include "core/net.h"
#include "tests/test_util.h"

namespace {

// Collects the messages of warn-level entries from the whole in-memory log, in order, so a test
// can count and inspect what loading warned about.
std::vector<std::string> warningsIn(const App& a) {
  std::vector<std::string> out;
  for (auto& e : a.logsSince(0))
    if (e.Level == "warn") out.push_back(e.Msg);
  return out;
}

}  // namespace

TEST(Settings, DefaultsWithoutFile) {
  TempDir t;
  auto a = makeTestApp(t.path);
  Settings s = a->S();
  Settings d = defaultSettings();
  EXPECT_EQ(s, d);
  // The expected port depends on who runs the test: 80 when mayOpenPort allows it, else 8080, so
  // the test holds both for root and for a normal user.
  EXPECT_EQ(s.ApachePort, mayOpenPort(currentPortRights(), 80) ? 80 : 8080);
  EXPECT_EQ(s.MySQLPort, 3306);
  EXPECT_TRUE(s.StopOnExit);
  EXPECT_EQ(s.Editor, "notepad.exe");
  EXPECT_EQ(s.TLD, "localhost");
  EXPECT_EQ(s.NginxHTTPSPort, 8444);
  EXPECT_FALSE(s.Timezone.empty());
  EXPECT_TRUE(a->logsSince(0).empty());
}

TEST(Settings, FileIsReadOverDefaultsFieldByField) {
  const long long def = defaultSettings().ApachePort;  // 80, or 8080 for a normal user
  // The table shows the loading rules. Keys match without case, and a later key wins: APACHEPORT
  // then apachePort gives 82. Null and unknown keys are ignored. A value of the wrong type keeps
  // that key's default and warns, but the other keys still apply: "8080" as a string leaves def
  // while mysqlPort 3307 is taken. A non-object, blank or broken file keeps every default and
  // warns once.
  struct Case {
    const char* file;
    long long apache, mysql;
    bool warns;
  } cases[] = {
      {R"({"apachePort": 8080})", 8080, 3306, false},
      {R"({"apachePort": "8080", "mysqlPort": 3307})", def, 3307, true},
      {R"({"apachePort": 0})", 0, 3306, false},
      {R"({"APACHEPORT": 81, "apachePort": 82})", 82, 3306, false},
      {R"({"ApachePort": 81})", 81, 3306, false},
      {R"({"apachePort": null, "mysqlPort": 1})", def, 1, false},
      {R"({"apachePort": 80.5})", def, 3306, true},
      {R"({"unknown": true, "mysqlPort": 5})", def, 5, false},
      {R"([1,2])", def, 3306, true},
      {" ", def, 3306, true},
      {"{not json", def, 3306, true},
  };
  for (auto& c : cases) {
    TempDir t;
    auto a = makeTestApp(t.path, c.file);
    EXPECT_EQ(a->S().ApachePort, c.apache) << c.file;
    EXPECT_EQ(a->S().MySQLPort, c.mysql) << c.file;
    auto w = warningsIn(*a);
    // At most one warning per load. When there is one, rfind at position 0 checks that it starts
    // with the could-not-be-read prefix.
    EXPECT_EQ(w.size(), c.warns ? 1u : 0u) << c.file;
    if (c.warns && !w.empty()) {
      EXPECT_EQ(w[0].rfind("wendlor.json could not be read, using defaults: ", 0), 0u) << w[0];
    }
  }
}

TEST(Settings, EmptyFileWarns) {
  TempDir t;
  // An empty file is not the same as no file: it warns once and keeps the defaults.
  writeText(t.file("wendlor.json"), "");
  auto a = newApp(t.path);
  EXPECT_EQ(warningsIn(*a).size(), 1u);
  EXPECT_EQ(a->S(), defaultSettings());
}

TEST(Settings, WarningStaysOutOfTheLogFile) {
  TempDir t;
  auto a = makeTestApp(t.path, R"({"apachePort": "x"})");
  a->log("panel", "info", "later");
  std::string file = readText(t.file("logs/panel.log"));
  // The load warning stays only in memory; the later entry does reach logs/panel.log, so the file
  // is being written.
  EXPECT_EQ(file.find("could not be read"), std::string::npos);
  EXPECT_NE(file.find("later"), std::string::npos);
}

// A hand-edited file passes the settings endpoint's value rules too: what
// would change nginx.conf or php.ini goes back to its default, once warned.
TEST(Settings, LoadedValuesThatFailTheChecksFallBack) {
  const Settings defs = defaultSettings();
  struct Case {
    const char* json;
    // A pointer to the string member under test, read through .* so that one table covers several
    // fields.
    std::string Settings::*field;
    std::string want;
    size_t warnings;
  } cases[] = {
      {R"({"tld": "localhost; location ~ x { return 200 X; } #"})", &Settings::TLD, "localhost", 1},
      {R"({"tld": "dev"})", &Settings::TLD, "localhost", 1},
      {R"({"tld": "test"})", &Settings::TLD, "test", 0},
      {R"({"timezone": "UTC\"\nauto_prepend_file = \"/tmp/x"})", &Settings::Timezone, defs.Timezone, 1},
      {R"({"timezone": "Europe/Paris"})", &Settings::Timezone, "Europe/Paris", 0},
      {R"({"editor": "code\nevil"})", &Settings::Editor, "notepad.exe", 1},
      {R"({"relayHost": "smtp.example\r\nRCPT TO:<x>"})", &Settings::RelayHost, "", 1},
      {R"({"relayUser": "u\n"})", &Settings::RelayUser, "", 1},
      {R"({"relayPassword": "se\ncret"})", &Settings::RelayPass, "", 1},
      {R"({"relayFrom": "a@b\r"})", &Settings::RelayFrom, "", 1},
  };
  for (auto& c : cases) {
    TempDir t;
    writeText(t.file("wendlor.json"), c.json);
    auto a = newApp(t.path);
    EXPECT_EQ(a->S().*c.field, c.want) << c.json;
    auto w = warningsIn(*a);
    // ASSERT rather than EXPECT, so w[0] is read only when the count matched.
    ASSERT_EQ(w.size(), c.warnings) << c.json;
    if (c.warnings) {
      EXPECT_EQ(w[0].rfind("wendlor.json: the \"", 0), 0u) << w[0];
      // Only the relay password case contains "cret"; its absence shows the warning names the key
      // but not the rejected value.
      EXPECT_EQ(w[0].find("cret"), std::string::npos) << "no value is repeated: " << w[0];
    }
  }
  // Ports keep their own rules, and the other values are read as they are.
  TempDir t;
  // Only the bad tld falls back; the valid port and editor in the same file are still taken.
  writeText(t.file("wendlor.json"), R"({"tld": "x\ny", "apachePort": 8080, "editor": "vim"})");
  auto a = newApp(t.path);
  EXPECT_EQ(a->S().ApachePort, 8080);
  EXPECT_EQ(a->S().Editor, "vim");
  EXPECT_EQ(a->S().TLD, "localhost");
}

TEST(Settings, SaveWritesEveryKeyInOrderAndReadsBack) {
  TempDir t;
  auto a = makeTestApp(t.path);
  Settings s = a->S();
  s.ApachePort = 8081;
  s.RelayPass = "sécret\"<>";
  s.TLD = "test";
  EXPECT_EQ(a->saveSettings(s), "");
  std::string text = readText(t.file("wendlor.json"));
  EXPECT_NE(text.back(), '\n');
  Json j = Json::parse(text);
  // The key count and the first and last keys fix the written order; the indented mysqlPort line
  // fixes the two-space layout.
  ASSERT_EQ(j.size(), 35u);
  auto it = j.begin();
  EXPECT_EQ(it.key(), "apachePort");
  std::string last;
  for (auto i = j.begin(); i != j.end(); ++i) last = i.key();
  EXPECT_EQ(last, "relayFrom");
  EXPECT_NE(text.find("\n  \"mysqlPort\": 3306,"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(t.file("wendlor.json").c_str(), &st), 0);
  // The file holds passwords such as RelayPass, and its mode must be 0600, so only the owner can
  // read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A fresh app from the same folder must load exactly what was saved, including the non-ASCII and
  // quote characters in RelayPass.
  auto b = newApp(t.path);
  EXPECT_EQ(b->S(), s);
}

TEST(Settings, LocalTimezoneFromTheSystem) {
  // The test expects defaultSettings to take localTimezone's value, or UTC when it is empty.
  std::string tz = localTimezone();
  // The container may have neither file; then the default is UTC.
  EXPECT_EQ(defaultSettings().Timezone, tz.empty() ? "UTC" : tz);
}

TEST(Settings, ApacheDefaultPortsFollowTheRightToOpenLowPorts) {
  struct Case {
    const char* name;
    PortRights rights;
    long long http, https;
  } cases[] = {
      {"normal user", {false, 1024, false}, 8080, 8443},
      {"root", {true, 1024, false}, 80, 443},
      {"capability to bind low ports", {false, 1024, true}, 80, 443},
      {"system lets every user open them", {false, 0, false}, 80, 443},
      {"only 443 and up are open to all", {false, 443, false}, 8080, 443},
  };
  // HTTP and HTTPS move to 80 and 443 together when the rights allow both. The exception is a
  // system limit of 443: 443 may be opened but 80 may not, so HTTP stays 8080 and HTTPS is 443.
  // NginxPort is 8081 whatever the rights.
  for (auto& c : cases) {
    Settings s = defaultSettings(c.rights);
    EXPECT_EQ(s.ApachePort, c.http) << c.name;
    EXPECT_EQ(s.HTTPSPort, c.https) << c.name;
    EXPECT_EQ(s.NginxPort, 8081) << c.name;
  }
  // With default PortRights the boundary is exactly 1024: 1024 may be opened and 1023 may not.
  EXPECT_TRUE(mayOpenPort(PortRights{}, 1024));
  EXPECT_FALSE(mayOpenPort(PortRights{}, 1023));
}
