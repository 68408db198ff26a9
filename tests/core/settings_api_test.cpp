#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/api.h"
#include "core/desktop.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/settings_api.h"
#include "servers/module.h"
#include "tests/test_util.h"

namespace {

// A process whose command line names a module's marker path, so the panel
// takes the module for running; a SIGTERM (the module's stop) ends it.
struct StandIn {
  // Stays -1 unless the spawn succeeds; the destructor does nothing for 0 or less, so a failed
  // spawn kills no process.
  pid_t pid = -1;
  explicit StandIn(const Module& m) {
    SpawnSpec launch;
    // The marker path is only an extra argument that perl ignores; it is there so that it shows in
    // the command line.
    launch.argv = {"perl", "-e", "sleep 300", m.markerPath()};
    runAsServerAccount(launch, m);
    std::string err;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a constructor;
    // a failed spawn still lets the test run and report.
    pid = spawnProcess(launch, err);
    EXPECT_GT(pid, 0) << err;
  }
  ~StandIn() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Reaping here keeps the ended child from lingering as a zombie whose command line still names
    // the marker.
    waitpid(pid, nullptr, 0);
  }
};

// A root with every port set apart and a private autostart folder, so a
// login-item change never reaches the real home.
class SettingsSave : public ::testing::Test {
 protected:
  TempDir t;
  std::shared_ptr<App> a;
  // Together with hadXdg, this lets TearDown restore a variable that was set or remove one that
  // wasn't.
  std::string oldXdg;
  bool hadXdg = false;
  // Counts calls to fx.restartMailCatcher, which each test reads to see whether a save asked for
  // the mail catcher to restart.
  int mailRestarts = 0;
  SettingsEffects fx;

  void SetUp() override {
    if (const char* x = getenv("XDG_CONFIG_HOME")) {
      hadXdg = true;
      oldXdg = x;
    }
    // Set before makeTestApp, so autostartPath resolves under t/xdg, as
    // LoginItemIsWrittenAndRemoved asserts.
    setenv("XDG_CONFIG_HOME", t.file("xdg").c_str(), 1);
    // Every port differs from its default, so a normalised zero (HTTPS 0 to 443, Mail 0 to 1025)
    // is told apart from a kept value; the two passwords are what the masking test expects to
    // keep.
    a = makeTestApp(t.file("r"), R"({"apachePort": 18080, "httpsPort": 18443, "mysqlPort": 13306,
        "smtpPort": 11025, "nginxPort": 18081, "nginxHttpsPort": 18444, "redisPort": 16379, "pgPort": 15432,
        "mailCatcher": false, "checkUpdates": false, "autoUpdate": false, "timezone": "Europe/Berlin",
        "mysqlRootPassword": "secret12", "relayPassword": "pw"})");
    // Standing in for real servers: stops need no clean shutdown, starts don't run.
    for (auto& m : a->modules) {
      m->stop = nullptr;
      m->start = [](Module&) { return std::string("stand-in"); };
    }
    fx.restartMailCatcher = [this](App&) { mailRestarts++; };
  }
  void TearDown() override {
    // A save can leave a restart running on its own thread; waiting here keeps it from outliving
    // the environment and the temporary root.
    for (auto& m : a->modules) waitUntil([&] { return m->busyWord().empty(); });
    if (hadXdg) setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
  }

  // What the page sends: the state's settings with some keys changed.
  std::string body(const Json& patch = Json::object()) {
    // The page's own settings from the state; each patch key overwrites one entry, so a patch
    // {"backupKeep": 12} changes only that key and leaves the rest as stored.
    Json s = appState(*a, 0)["settings"];
    for (auto it = patch.begin(); it != patch.end(); ++it) s[it.key()] = it.value();
    return s.dump();
  }
  std::string save(const Json& patch = Json::object()) { return saveSettingsWith(*a, body(patch), fx); }

  std::vector<std::string> logsAfter(long long since) {
    std::vector<std::string> out;
    for (auto& e : a->logsSince(since)) out.push_back(e.Src + " " + e.Level + " " + e.Msg);
    return out;
  }
  long long lastLogId() {
    auto all = a->logsSince(0);
    // Taking the newest entry's ID, or 0 with no log, means logsAfter(lastLogId()) returns only
    // entries written after this call.
    return all.empty() ? 0 : all.back().ID;
  }
};

}  // namespace

TEST_F(SettingsSave, RefusalsNameTheFirstProblem) {
  struct Case {
    std::string body;  // a whole body, or a patch of the page's settings when it starts with '+'
    std::string want;
  } cases[] = {
      {"{}", "ports must be between 1 and 65535"},
      {"null", "ports must be between 1 and 65535"},
      {"[1]", "json: cannot unmarshal array into an object"},
      {R"(+{"apachePort": "80"})", "json: cannot unmarshal string into field apachePort of type integer"},
      {R"(+{"https": 1})", "json: cannot unmarshal number into field https of type bool"},
      {R"(+{"apachePort": 0})", "ports must be between 1 and 65535"},
      {R"(+{"mysqlPort": 65536})", "ports must be between 1 and 65535"},
      {R"(+{"httpsPort": -1})", "the HTTPS port must be between 1 and 65535"},
      {R"(+{"smtpPort": 70000})", "the Mail port must be between 1 and 65535"},
      {R"(+{"redisPort": -3})", "the Redis port must be between 1 and 65535"},
      {R"(+{"pgPort": 65536})", "the PostgreSQL port must be between 1 and 65535"},
      {R"(+{"apachePort": 8080, "smtpPort": 8080})", "Apache and Mail can't use the same port (8080)"},
      {R"(+{"smtpPort": 8080, "redisPort": 8080, "apachePort": 8080})", "Apache and Mail can't use the same port (8080)"},
      {R"(+{"httpsPort": 13306})", "MySQL and HTTPS can't use the same port (13306)"},
      {R"(+{"pgPort": 16379})", "Redis and PostgreSQL can't use the same port (16379)"},
      {R"(+{"apachePort": 443, "httpsPort": 0})", "Apache and HTTPS can't use the same port (443)"},
      {R"(+{"nginxPort": 70000})", "the Nginx port must be between 1 and 65535"},
      {R"(+{"nginxHttpsPort": -1})", "the Nginx HTTPS port must be between 1 and 65535"},
      {R"(+{"nginxPort": 16379})", "Nginx can't use port 16379: a database or the mail catcher uses it"},
      {R"(+{"nginxHttpsPort": 11025})", "Nginx HTTPS can't use port 11025: a database or the mail catcher uses it"},
      {R"(+{"nginxPort": 9000, "nginxHttpsPort": 9000})", "Nginx and Nginx HTTPS can't use the same port (9000)"},
      {R"(+{"relayPort": 70000})", "the outgoing mail port must be between 1 and 65535"},
      {R"(+{"relayPort": -1})", "the outgoing mail port must be between 1 and 65535"},
      {R"(+{"relayHost": "smtp\nx"})", "invalid characters in the outgoing mail settings"},
      {R"(+{"relayUser": "a\rb"})", "invalid characters in the outgoing mail settings"},
      {R"(+{"relayPassword": "p\nq"})", "invalid characters in the outgoing mail settings"},
      {R"(+{"relayFrom": "a@b\r\nBcc: c@d"})", "invalid characters in the outgoing mail settings"},
      {R"(+{"timezone": "Europe/\"x"})", "invalid characters in settings"},
      {R"(+{"timezone": "UTC\nx"})", "invalid characters in settings"},
      {R"(+{"editor": "vi\n-x"})", "invalid characters in settings"},
      {R"(+{"relayFrom": "a\nb", "timezone": "\""})", "invalid characters in the outgoing mail settings"},
  };
  // Snapshots of the file, the settings and the log position, taken so that after every refusal it
  // can be checked that none of them moved.
  std::string before = readText(t.file("r/wendlor.json"));
  Settings current = a->S();
  long long since = lastLogId();
  for (auto& c : cases) {
    // "+{\"apachePort\": 0}" becomes the page's full settings with only apachePort at 0; a body
    // without '+' is sent exactly as written, so "{}" arrives with every port missing.
    std::string b = c.body[0] == '+' ? body(Json::parse(c.body.substr(1))) : c.body;
    EXPECT_EQ(saveSettingsWith(*a, b, fx), c.want) << c.body;
  }
  // Only the prefix is compared, because the rest of the message comes from the JSON parser.
  EXPECT_EQ(saveSettingsWith(*a, "not json", fx).rfind("invalid JSON", 0), 0u);
  // A refusal stores nothing and sets nothing in motion.
  EXPECT_EQ(readText(t.file("r/wendlor.json")), before);
  EXPECT_TRUE(a->S() == current);
  EXPECT_TRUE(logsAfter(since).empty());
  EXPECT_EQ(mailRestarts, 0);
}

TEST_F(SettingsSave, MissingKeysCountAsZeroAndAreNormalised) {
  ASSERT_EQ(saveSettingsWith(*a, R"({"apachePort": 80, "mysqlPort": 3306})", fx), "");
  Settings want;
// Expands once for each settings field, setting it to its type's empty value, so every field not
// named below is expected at zero or empty.
#define ZERO(type, field, key, def) want.field = Settings::type{};
  WENDLOR_SETTINGS_FIELDS(ZERO)
#undef ZERO
  want.ApachePort = 80;
  want.MySQLPort = 3306;
  want.HTTPSPort = 443;
  want.SMTPPort = 1025;
  want.NginxPort = 8081;
  want.NginxHTTPSPort = 8444;
  want.RedisPort = 6379;
  want.PGPort = 5432;
  want.BackupKeep = 7;
  want.TLD = "localhost";
  want.Editor = "notepad.exe";
  want.Timezone = "UTC";
  want.RelaySecurity = "starttls";
  // Comparing the encoded files covers every field at once, including those with no line above.
  EXPECT_EQ(encodeSettingsFile(a->S()), encodeSettingsFile(want));
}

TEST_F(SettingsSave, Normalisations) {
  struct Case {
    const char* patch;
    const char* key;
    Json want;
  } cases[] = {
      {R"({"httpsPort": 0})", "httpsPort", 443},
      {R"({"smtpPort": 0})", "smtpPort", 1025},
      {R"({"backupKeep": -2})", "backupKeep", 7},
      {R"({"backupKeep": 3})", "backupKeep", 3},
      {R"({"tld": "Test"})", "tld", "localhost"},
      {R"({"tld": "dev"})", "tld", "localhost"},
      {R"({"tld": "test"})", "tld", "test"},
      {R"({"relaySecurity": "SSL"})", "relaySecurity", "starttls"},
      {R"({"relaySecurity": "ssl"})", "relaySecurity", "ssl"},
      {R"({"relaySecurity": "none"})", "relaySecurity", "none"},
      {R"({"timezone": "Europe/London "})", "timezone", "Europe/London"},
      {R"({"timezone": "   "})", "timezone", "UTC"},
      {R"({"relayHost": " smtp.example.org\t"})", "relayHost", "smtp.example.org"},
      {R"({"relayUser": " me "})", "relayUser", "me"},
      {R"({"relayPort": 0})", "relayPort", 0},
      {R"({"editor": ""})", "editor", "notepad.exe"},
      {R"({"nginxPort": 18080})", "nginxPort", 18080},  // Apache's port is not off limits
      {R"({"shareDomain": null})", "shareDomain", ""},
  };
  // Each save starts from the state the previous case left behind, so only the patched key is
  // checked after it.
  for (auto& c : cases) {
    ASSERT_EQ(save(Json::parse(c.patch)), "") << c.patch;
    EXPECT_EQ(settingsObject(a->S())[c.key], c.want) << c.patch;
  }
}

TEST_F(SettingsSave, MaskedPasswordsKeepTheStoredOnes) {
  // The page sends back what the state showed: bullets, in any number.
  ASSERT_EQ(save(Json{{"mysqlRootPassword", "••"}}), "");
  // A value made only of bullets, however many, keeps the stored password; a bullet inside other
  // text counts as a new password, as the next save shows.
  EXPECT_EQ(a->S().MySQLRootPass, "secret12");
  EXPECT_EQ(a->S().RelayPass, "pw");

  ASSERT_EQ(save(Json{{"mysqlRootPassword", "new•pass"}, {"relayPassword", ""}}), "");
  EXPECT_EQ(a->S().MySQLRootPass, "new•pass");
  EXPECT_EQ(a->S().RelayPass, "");
  // An empty stored password stays empty under any mask.
  ASSERT_EQ(save(Json{{"relayPassword", "•••"}}), "");
  EXPECT_EQ(a->S().RelayPass, "");
}

TEST_F(SettingsSave, WritesTheWholeFileForOnlyTheUser) {
  ASSERT_EQ(save(Json{{"backupKeep", 12}}), "");
  std::string file = t.file("r/wendlor.json");
  EXPECT_EQ(readText(file), encodeSettingsFile(a->S()));
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Only the owner's bits survive the mask: the file must come out as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second app loaded from the same root must read back settings equal to the saved ones.
  auto again = newApp(t.file("r"));
  EXPECT_TRUE(again->S() == a->S());
}

TEST_F(SettingsSave, WriteErrorIsTheAnswerAndNothingFollows) {
  std::string file = t.file("r/wendlor.json");
  unlink(file.c_str());
  // With a folder at the file's path the write fails; the save must return the error with no log
  // line and no mail restart.
  mkdirAll(file + "/held");  // a folder where the file belongs can't be replaced
  long long since = lastLogId();
  EXPECT_NE(save(Json{{"mailCatcher", true}}), "");
  EXPECT_TRUE(logsAfter(since).empty());
  EXPECT_EQ(mailRestarts, 0);
}

TEST_F(SettingsSave, UnchangedSettingsOnlyLogTheSave) {
  // Two servers are running, yet settings that didn't change must bring no restart hints, only the
  // save line.
  StandIn apache(*a->module("apache"));
  StandIn mysql(*a->module("mysql"));
  long long since = lastLogId();
  ASSERT_EQ(save(), "");
  EXPECT_EQ(logsAfter(since), (std::vector<std::string>{"panel ok Settings saved."}));
  EXPECT_EQ(mailRestarts, 0);
}

TEST_F(SettingsSave, MailCatcherFollowsItsSwitchAndPort) {
  struct Case {
    const char* patch;
    int restarts;
  } cases[] = {
      {R"({"backupKeep": 9})", 0},
      {R"({"mailCatcher": true})", 1},
      {R"({"smtpPort": 11026})", 1},
      {R"({"mailCatcher": true})", 0},
  };
  // The cases run in order on one state: the first switch-on restarts the catcher, a port change
  // while it is on restarts it again, and a second switch-on with nothing new restarts nothing.
  for (auto& c : cases) {
    mailRestarts = 0;
    ASSERT_EQ(save(Json::parse(c.patch)), "") << c.patch;
    EXPECT_EQ(mailRestarts, c.restarts) << c.patch;
  }
}

TEST_F(SettingsSave, LoginItemIsWrittenAndRemoved) {
  std::string entry = autostartPath();
  // Confirms the entry lies under the private XDG folder before anything is written to it.
  ASSERT_EQ(entry, t.file("xdg/autostart/com.wendlor.panel.desktop"));
  ASSERT_EQ(save(Json{{"openAtLogin", true}}), "");
  std::string exe = realPath(selfExe());
  EXPECT_EQ(readText(entry), autostartEntry(exe));
  EXPECT_NE(readText(entry).find(exe), std::string::npos);

  ASSERT_EQ(save(Json{{"openAtLogin", false}}), "");
  EXPECT_FALSE(pathExists(entry));
}

TEST_F(SettingsSave, LoginItemFailureIsOnlyAWarning) {
  // A folder in the entry's place makes the autostart write fail, while the save itself must still
  // succeed and keep OpenAtLogin set.
  mkdirAll(autostartPath() + "/held");  // the entry's place is taken by a folder
  long long since = lastLogId();
  ASSERT_EQ(save(Json{{"openAtLogin", true}}), "");
  auto lines = logsAfter(since);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "panel ok Settings saved.");
  EXPECT_EQ(lines[1].rfind("panel warn Couldn't change \"open at sign-in\": ", 0), 0u) << lines[1];
  EXPECT_TRUE(a->S().OpenAtLogin);
}

TEST_F(SettingsSave, HintsForRunningServers) {
  StandIn apache(*a->module("apache"));
  StandIn nginx(*a->module("nginx"));
  StandIn mysql(*a->module("mysql"));
  struct Case {
    const char* patch;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"mysqlPort": 13307})", {"mysql info Restart MySQL to use the new settings."}},
      {R"({"apachePort": 18090})", {"apache info Restart Apache to use the new settings."}},
      {R"({"timezone": "Asia/Tokyo"})", {"apache info Restart Apache to use the new settings."}},
      {R"({"nginxHttpsPort": 18445})", {"nginx info Restart Nginx to use the new ports."}},
      {R"({"allowLan": true})",
       {"apache info Restart Apache to use the new settings.", "mysql info Restart MySQL to use the new settings."}},
      // Redis and PostgreSQL ports take effect at their next start, without a word.
      {R"({"redisPort": 16380, "pgPort": 15433})", {}},
  };
  // Cases build on each other; each takes its own log position, so only its own lines are
  // compared.
  for (auto& c : cases) {
    long long since = lastLogId();
    ASSERT_EQ(save(Json::parse(c.patch)), "") << c.patch;
    std::vector<std::string> want = {"panel ok Settings saved."};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(logsAfter(since), want) << c.patch;
  }
}

TEST_F(SettingsSave, NoHintsWhileServersAreStopped) {
  long long since = lastLogId();
  ASSERT_EQ(save(Json{{"mysqlPort", 13307}, {"apachePort", 18090}, {"nginxPort", 18091}, {"allowLan", true}}), "");
  EXPECT_EQ(logsAfter(since), (std::vector<std::string>{"panel ok Settings saved."}));
}

TEST_F(SettingsSave, TestAddressesRestartTheWebServersAndHintAtTheHostsFile) {
  StandIn apache(*a->module("apache"));
  std::atomic<bool> started{false};
  // The flag shows that the restart thread got as far as the start.
  a->module("apache")->start = [&](Module&) {
    started = true;
    return std::string("stand-in");
  };
  long long since = lastLogId();
  ASSERT_EQ(save(Json{{"tld", "test"}}), "");
  auto lines = logsAfter(since);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "panel ok Settings saved.");
  EXPECT_EQ(lines[1], "apache info New settings. Restarting Apache\u2026");
  // The restart runs on a thread of its own, so its lines may come before the hint.
  std::string hint =
      "panel info With .test addresses, click \"Update hosts file\" on the Sites page (your computer asks for "
      "permission).";
  // The search begins after the first two lines, since the thread's lines and the hint can come in
  // either order.
  EXPECT_NE(std::find(lines.begin() + 2, lines.end(), hint), lines.end());
  // The restart stops the running server and starts it again.
  EXPECT_TRUE(waitUntil([&] { return started.load(); }));
  EXPECT_TRUE(waitUntil([&] { return a->module("apache")->busyWord().empty(); }));
  EXPECT_FALSE(a->module("apache")->Running());

  // Back to .localhost: no hint, and Apache (now stopped) isn't touched.
  since = lastLogId();
  ASSERT_EQ(save(Json{{"tld", "localhost"}}), "");
  // Apache now counts as stopped, so going back to .localhost brings neither a restart nor a hint.
  EXPECT_EQ(logsAfter(since), (std::vector<std::string>{"panel ok Settings saved."}));
}

TEST_F(SettingsSave, HTTPSChangesRestartNginxToo) {
  StandIn nginx(*a->module("nginx"));
  std::atomic<bool> started{false};
  a->module("nginx")->start = [&](Module&) {
    started = true;
    return std::string("stand-in");
  };
  long long since = lastLogId();
  ASSERT_EQ(save(Json{{"https", false}}), "");
  auto lines = logsAfter(since);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "nginx info New settings. Restarting Nginx\u2026");
  // Waiting for the stop first shows that the restart began before its start is awaited.
  EXPECT_TRUE(waitUntil([&] { return !a->module("nginx")->Running(); }));
  // The restart's thread goes on to the start, which must come before the
  // panel the test made is gone.
  EXPECT_TRUE(waitUntil([&] { return started.load(); }));
}
