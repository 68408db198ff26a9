/*
 * Tests update handling: version comparison, parsing of apt policy output, and the check and
 * automatic-update cycle against a local fixture server. The Updates fixture resets the global
 * sources and update state on both ends of each test. It builds a phpMyAdmin 5.2.2 archive, serves
 * it, and points the sources manifest URL at the server. start() lays out an installed phpMyAdmin
 * 5.2.1 and a config/sources.json offering 5.2.2, then makes the app and loads the sources. Tests
 * drive checkUpdates, autoUpdate, panelUpdate or the updates route and read the outcome through
 * updatesSnapshot.
 */
#include "components/updates.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "components/component.h"
#include "components/sources.h"
#include "core/routes.h"
#include "core/text.h"
#include "tests/components/archive_fixture.h"
#include "tests/components/fixture_server.h"

namespace {

TEST(NewerVersion, ComparesTheFirstDottedNumbers) {
  struct {
    const char* installed;
    const char* latest;
    bool want;
  } cases[] = {{"8.4.9", "8.4.10", true},   {"8.4.10", "8.4.9", false}, {"1.2", "1.2", false},
               {"", "1.2.3", false},        {"8", "9", false},          {"PHP 8.3.1 (cli)", "8.3.2", true},
               {"v22.1.0", "22.1.0", false}, {"5.2.1", "5.2.1-rc1", false}};
  // Numbers compare as numbers: 8.4.9 → 8.4.10 is newer because 9 < 10. A lone "8" against "9"
  // counts as no update. The version is found inside "PHP 8.3.1 (cli)", and a leading "v" or an
  // "-rc1" suffix leaves equal numbers, so the answer is false.
  for (auto& c : cases) EXPECT_EQ(newerVersion(c.installed, c.latest), c.want) << c.installed << " → " << c.latest;
}

TEST(AptPolicy, InstalledAndCandidatePerPackage) {
  // Package headers start a line and end in a colon, and only that last colon is dropped, so
  // "libfoo:amd64" keeps its architecture. Version-table lines are skipped, and "(none)" and an
  // epoch such as "5:" are kept verbatim.
  auto p = parseAptPolicy(
      "apache2:\n  Installed: 2.4.62-1~deb12u1\n  Candidate: 2.4.62-1~deb12u2\n  Version table:\n"
      " *** 2.4.62-1~deb12u1 100\n        100 /var/lib/dpkg/status\n"
      "redis-server:\n  Installed: (none)\n  Candidate: 5:7.0.15-1~deb12u1\n"
      "libfoo:amd64:\n  Installed: 1.0\n  Candidate: 1.0\n");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p["apache2"].installed, "2.4.62-1~deb12u1");
  EXPECT_EQ(p["apache2"].candidate, "2.4.62-1~deb12u2");
  EXPECT_EQ(p["redis-server"].installed, "(none)");
  EXPECT_EQ(p["redis-server"].candidate, "5:7.0.15-1~deb12u1");
  EXPECT_EQ(p["libfoo:amd64"].candidate, "1.0");
}

struct Updates : ::testing::Test {
  TempDir t, src;
  FixtureServer fx;
  std::shared_ptr<App> a;
  void SetUp() override {
    // Sources and update state are global, so both are reset here to keep earlier tests from
    // leaking into this one.
    resetSourcesForTest();
    resetUpdatesForTest();
    // The archive's top folder is named as the upstream download is, and its Version.php carries
    // 5.2.2, which the install reads back as the new version.
    EXPECT_EQ(makeArchive(src.file("pma.zip"),
                          {{"phpMyAdmin-5.2.2-all-languages/index.php", "file", "<?php"},
                           {"phpMyAdmin-5.2.2-all-languages/libraries/classes/Version.php", "file",
                            "final class Version { public const VERSION = '5.2.2'; }"}}),
              "");
    // The handler serves the path the manifest's static recipe names in start().
    fx.srv.Get("/phpMyAdmin-5.2.2-all-languages.zip", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(readText(src.file("pma.zip")), "application/zip");
    });
    fx.start();
    // The manifest refresh of a check stays on this machine.
    setenv("WENDLOR_SOURCES_URL", fx.url("/no-manifest.json").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("WENDLOR_SOURCES_URL");
    resetSourcesForTest();
    resetUpdatesForTest();
  }
  void start(bool autoUpdate, const std::string& panelVersion = "1.0.0") {
    // This Version.php is how 5.2.1 is detected as the installed version.
    writeText(t.file("phpmyadmin/index.php"), "<?php");
    writeText(t.file("phpmyadmin/libraries/classes/Version.php"), "public const VERSION = '5.2.1';");
    writeText(t.file("config/sources.json"), R"({"format": 1, "updated": "2030-01-02",
      "panel": {"version": ")" + panelVersion + R"(", "notes": "Faster.", "download": {"linux": "https://example.invalid/get"}},
      "components": {"phpmyadmin": {"all": [{"type": "static", "version": "5.2.2", "url": ")" +
                                                 fx.url("/phpMyAdmin-5.2.2-all-languages.zip") + R"("}]}}})");
    // checkUpdates is off so the app starts no check of its own, while autoUpdate decides whether
    // autoUpdate() may install.
    a = makeTestApp(t.path, std::string(R"({"checkUpdates": false, "autoUpdate": )") + (autoUpdate ? "true" : "false") + "}");
    loadSources(*a);
  }
  Json item(const std::string& id) {
    Json s = updatesSnapshot();
    // An absent ID yields a null Json, which lets tests assert that a component was never checked.
    return s["items"].contains(id) ? s["items"][id] : Json();
  }
  int availableCount() {
    int n = 0;
    Json items = updatesSnapshot()["items"];
    // Each available flag adds one, giving the count the summary log line must quote.
    for (auto& u : items) n += u["available"].get<bool>();
    return n;
  }
};

TEST_F(Updates, CheckFindsTheDownloadedComponentsUpdate) {
  start(false);
  Json before = updatesSnapshot();
  EXPECT_EQ(before["items"], Json::object());
  EXPECT_EQ(before["checked"], "");
  EXPECT_EQ(before["sources"], "your config/sources.json (2030-01-02)");

  checkUpdates(*a);
  Json pma = item("phpmyadmin");
  EXPECT_EQ(pma.dump(), R"({"id":"phpmyadmin","name":"phpMyAdmin","installed":"5.2.1","latest":"5.2.2","available":true})");
  EXPECT_TRUE(item("nodejs").is_null());  // not installed: not checked
  Json s = updatesSnapshot();
  EXPECT_TRUE(RE2::FullMatch(s["checked"].get<std::string>(), R"(\d{4}-\d\d-\d\d \d\d:\d\d)"));
  EXPECT_FALSE(s["checking"].get<bool>());
  // Exactly one summary line may be logged, and its count must match the snapshot.
  int lines = 0;
  for (auto& e : a->logsSince(0))
    if (e.Src == "panel" && contains(e.Msg, "update(s) available")) {
      lines++;
      EXPECT_EQ(e.Msg, sprintf_("%d update(s) available. See Components.", availableCount()));
    }
  EXPECT_EQ(lines, 1);

  autoUpdate(*a);  // turned off: nothing is installed
  EXPECT_EQ(readText(t.file("phpmyadmin/libraries/classes/Version.php")), "public const VERSION = '5.2.1';");
}

TEST_F(Updates, AutomaticUpdateInstallsAndPatchesTheEntry) {
  start(true);
  // The installed version's archive is still in downloads/: the update must not take it.
  ASSERT_EQ(makeArchive(t.file("downloads/phpMyAdmin-5.2.1-all-languages.zip"),
                        {{"p/index.php", "file", "<?php"},
                         {"p/libraries/classes/Version.php", "file", "public const VERSION = '5.2.1';"}}),
            "");
  checkUpdates(*a);
  autoUpdate(*a);
  EXPECT_TRUE(contains(readText(t.file("phpmyadmin/libraries/classes/Version.php")), "'5.2.2'"));
  Json pma = item("phpmyadmin");
  // The entry shows the new version and no update right after installing, without a second check.
  EXPECT_EQ(pma["installed"], "5.2.2");
  EXPECT_FALSE(pma["available"].get<bool>());
  bool said = false;
  for (auto& e : a->logsSince(0))
    said |= e.Src == "phpmyadmin" && e.Msg == "Installing the update for phpMyAdmin by itself (turn this off in Settings)…";
  EXPECT_TRUE(said);
}

TEST_F(Updates, AFailedLookupIsShownAndNeverInstalled) {
  // The built-in recipe and fallback would reach the real site: point them here, where they fail too.
  setenv("WENDLOR_PHPMYADMIN_URL", fx.url("/none").c_str(), 1);
  start(true);
  // The sources file is replaced with a json-version recipe whose URL answers 404, then reloaded.
  writeText(t.file("config/sources.json"), R"({"format": 1, "components": {"phpmyadmin": {"all": [
    {"type": "json-version", "url": ")" + fx.url("/gone") + R"(", "field": "v"}]}}})");
  loadSources(*a);
  checkUpdates(*a);
  unsetenv("WENDLOR_PHPMYADMIN_URL");
  Json pma = item("phpmyadmin");
  // The error names host and port followed by the HTTP status line.
  EXPECT_EQ(pma["error"], "127.0.0.1:" + std::to_string(fx.port) + " answered 404 Not Found");
  EXPECT_EQ(pma["latest"], "");
  EXPECT_FALSE(pma["available"].get<bool>());
}

TEST_F(Updates, PanelNotice) {
  start(false, "1.1.0");
  Json n = panelUpdate();
  EXPECT_EQ(n.dump(), R"({"version":"1.1.0","notes":"Faster.","url":"https://example.invalid/get"})");
  // start() rewrites the sources and makes a new app, so here the notice is recomputed with no
  // newer panel version.
  start(false, "1.0.0");  // the same version in this layer; the built-in copy announces nothing newer
  EXPECT_TRUE(panelUpdate().is_null());
}

TEST_F(Updates, Endpoint) {
  start(false);
  auto& route = routeTable().at("updates");
  auto call = [&](const std::string& method, const std::string& body) {
    Request r;
    r.method = method;
    // An empty body writes nothing and still reports success to the route.
    r.reader = [body](const BodySink& sink) { return body.empty() || sink(body.data(), body.size()); };
    return route.fn(*a, r, {"updates"});
  };
  EXPECT_TRUE(route.get);
  ApiResult g = call("GET", R"({"Action": "nonsense"})");
  EXPECT_FALSE(g.failed);
  EXPECT_TRUE(g.value.contains("items"));
  // The key must be "action" in lower case with the string value "check". Wrong case, non-JSON, a
  // missing key or a number all fail the same way.
  for (std::string body : {R"({"Action": "CHECK"})", "not json", "{}", R"({"Action": 1})"}) {
    ApiResult r = call("POST", body);
    EXPECT_TRUE(r.failed) << body;
    EXPECT_EQ(r.error, "unknown action") << body;
  }
  ApiResult ok = call("POST", R"({"action": "check"})");
  EXPECT_FALSE(ok.failed);
  // POST starts the check in the background, so the test polls up to 3000 × 10 ms until a check
  // time is set and checking is false.
  for (int i = 0; i < 3000 && (updatesSnapshot()["checked"] == "" || updatesSnapshot()["checking"].get<bool>()); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(item("phpmyadmin")["available"], true);
}

}  // namespace
