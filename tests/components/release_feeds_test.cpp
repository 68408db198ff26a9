/*
 * Checks how the PHP release index and the MariaDB REST feed are read into series lists, and how
 * the series chosen in Settings becomes a download URL, checksum, version and note, or an error.
 * The Feeds fixture serves both feeds from a local FixtureServer and builds one recipe for each.
 * setBranches saves the PHP and MariaDB series to the app's settings before each resolve call.
 * Results for "auto" depend on what is installed on the machine running the tests, so those checks
 * compute their expectation from it. The last test points the built-in recipes at the server
 * through environment overrides and compares the lists with what the branches route returns.
 */
#include "components/release_feeds.h"

#include <gtest/gtest.h>

#include "components/recipes.h"
#include "components/sources.h"
#include "core/json.h"
#include "core/module.h"
#include "core/versions.h"
#include "servers/launcher.h"
#include "core/routes.h"
#include "tests/components/fixture_server.h"
#include "tests/test_util.h"

namespace {

// Series keys sort by number, so 8.10 comes before 8.4, and the "comment" entry carries no version
// and must not appear among the series. The 8.4 series offers Thread Safe x64 builds for both vs16
// and vs17, plus non-thread-safe and x86 builds that the resolver must pass over.
const char* kPHPIndex = R"({
  "8.4": {"version": "8.4.3", "ts-vs16-x64": {"zip": {"path": "php-8.4.3-Win32-vs16-x64.zip", "sha256": "s84"}},
          "ts-vs17-x64": {"zip": {"path": "sub/php-8.4.3-Win32-vs17-x64.zip", "sha256": "s84b"}},
          "nts-vs17-x64": {"zip": {"path": "nts.zip"}}, "ts-vs17-x86": {"zip": {"path": "x86.zip"}}},
  "8.3": {"version": "8.3.15", "ts-vs16-x64": {"zip": {"path": "php-8.3.15.zip", "sha256": "s83"}}},
  "8.10": {"version": "8.10.0", "nts-vs17-x64": {"zip": {"path": "n.zip"}}},
  "comment": {"x": 1}
})";

// Five major releases in mixed order: an RC, a long-term series with a far end date, one with no
// end date, one with an unreadable date and one whose end date the tests treat as past.
std::string mariaList() {
  return R"({"major_releases": [
    {"release_id": "10.6", "release_status": "Stable", "release_support_type": "Long Term Support", "release_eol_date": "2026-07-01"},
    {"release_id": "11.4", "release_status": "Stable", "release_support_type": "Long Term Support", "release_eol_date": "2029-05-29"},
    {"release_id": "11.8", "release_status": "Stable", "release_support_type": "Long Term Support", "release_eol_date": ""},
    {"release_id": "12.0", "release_status": "RC", "release_support_type": "Short Term Support", "release_eol_date": ""},
    {"release_id": "10.11", "release_status": "Stable", "release_support_type": "Long Term Support", "release_eol_date": "not a date"}
  ]})";
}

struct Feeds : ::testing::Test {
  FixtureServer fx;
  TempDir t;
  std::shared_ptr<App> a;
  Recipe php, maria;
  void SetUp() override {
    resetSourcesForTest();
    fx.text("/php/releases.json", kPHPIndex, "application/json");
    fx.text("/maria/", mariaList(), "application/json");
    // Of the three 11.8 files, only the plain winx64 zip may be chosen; the debug-symbols zip and
    // the msi must be passed over.
    fx.text("/maria/11.8/latest/", R"({"releases": {"11.8.2": {"files": [
        {"file_name": "mariadb-11.8.2-winx64-debugsymbols.zip", "file_download_url": "http://d/debug"},
        {"file_name": "mariadb-11.8.2-winx64.msi", "file_download_url": "http://d/msi"},
        {"file_name": "mariadb-11.8.2-winx64.zip", "file_download_url": "http://d/zip", "checksum": {"sha256sum": "m"}}]}}})");
    // 11.4 has only a source tarball, which makes its resolve fail.
    fx.text("/maria/11.4/latest/", R"({"releases": {"11.4.5": {"files": [{"file_name": "src.tar.gz"}]}}})");
    fx.start();
    // The third field is the mirror base, and the resolver joins the file name from the index onto
    // it.
    php = {"php-releases", fx.url("/php/releases.json"), "https://mirror/rel/"};
    maria = {"mariadb-rest", fx.url("/maria/")};
    a = makeTestApp(t.path);
  }
  void TearDown() override {
    // Sources are reset again and the URL overrides removed, so a test that sets them can't steer
    // the next one.
    resetSourcesForTest();
    unsetenv("WENDLOR_PHP_URL");
    unsetenv("WENDLOR_MARIADB_URL");
  }
  // Copies the current settings and changes only the two series, so other settings keep their
  // values when saved.
  void setBranches(const std::string& phpBranch, const std::string& mariaBranch) {
    Settings s = a->S();
    s.PHPBranch = phpBranch;
    s.MariaDBBranch = mariaBranch;
    a->saveSettings(s);
  }
};

TEST_F(Feeds, PHPSeriesChoice) {
  PHPIndex index;
  // An empty string means success throughout these tests; any other value is the error text.
  ASSERT_EQ(phpReleases(php, index), "");
  EXPECT_EQ(sortedBranches(index), (std::vector<std::string>{"8.10", "8.4", "8.3"}));
  // The installed PHP of this machine (if any) steers "auto"; a named series is taken as it is.
  struct Case {
    // An empty err means the resolve succeeds; otherwise url, sha and version stay empty.
    std::string branch, url, sha, version, err;
  } cases[] = {
      {"8.3", "https://mirror/rel/php-8.3.15.zip", "s83", "8.3.15", ""},
      {"8.4", "https://mirror/rel/php-8.4.3-Win32-vs17-x64.zip", "s84b", "8.4.3", ""},
      {"8.10", "", "", "", "no Thread Safe x64 build for PHP 8.10"},
      {"7.4", "", "", "", "PHP 7.4 isn't available any more. Choose one of: 8.10, 8.4, 8.3 (Settings)"},
  };
  // Traced: 8.4 has both vs16 and vs17 Thread Safe builds and takes vs17, keeping only the file
  // name of sub/php-8.4.3-Win32-vs17-x64.zip after the mirror base. 8.3 has only vs16 and takes
  // it. 8.10 has only a non-thread-safe build and fails. 7.4 isn't in the index, so the error
  // lists the three series newest first.
  for (auto& c : cases) {
    setBranches(c.branch, "auto");
    RecipeResult r;
    EXPECT_EQ(resolvePHPReleases(*a, php, r), c.err) << c.branch;
    EXPECT_EQ(r.URL, c.url) << c.branch;
    EXPECT_EQ(r.SHA, c.sha) << c.branch;
    EXPECT_EQ(r.Version, c.version) << c.branch;
    // A series named explicitly never gets a note.
    EXPECT_EQ(r.Note, "") << c.branch;
  }
  // "auto": the installed series while listed, else the recommended one (8.4
  // in the built-in manifest) with a note naming the newest listed series.
  std::string series = branchOf(phpVersion(*a));
  // series is empty when the machine has no PHP; then, as for an unlisted series, 8.4.3 is
  // expected.
  bool listed = series == "8.4" || series == "8.3";
  setBranches("", "auto");
  RecipeResult r;
  ASSERT_EQ(resolvePHPReleases(*a, php, r), "");
  EXPECT_EQ(r.Version, listed ? (series == "8.4" ? "8.4.3" : "8.3.15") : "8.4.3");
  // The note appears only when a PHP is installed whose series is not counted as listed here.
  EXPECT_EQ(r.Note, series.empty() || listed ? ""
                                             : "PHP " + series + " no longer gets updates. Choose PHP 8.10 in Settings to move to a supported version.");
  // A MariaDB answer given to the PHP reader doesn't have the index shape and is rejected with a
  // fixed message.
  Recipe bad = {"php-releases", fx.url("/maria/")};
  EXPECT_EQ(phpReleases(bad, index), "unexpected answer from windows.php.net");
}

TEST_F(Feeds, MariaDBSeriesChoice) {
  std::vector<MariaBranch> list;
  // Branches come back newest first by number, so 10.11 sorts above 10.6.
  ASSERT_EQ(mariaBranches(maria, list), "");
  std::vector<std::string> ids;
  for (auto& b : list) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"12.0", "11.8", "11.4", "10.11", "10.6"}));
  // Supported: stable and not past the end date; an unreadable date counts as maintained.
  std::vector<bool> supported;
  // Traced: 12.0 is an RC, so it is unsupported. 11.8 has no end date and 11.4 ends in 2029, so
  // both are supported. 10.11's date can't be read and counts as maintained. 10.6's end date is
  // taken as past.
  for (auto& b : list) supported.push_back(b.supported());
  EXPECT_EQ(supported, (std::vector<bool>{false, true, true, true, false}));
  // A stable branch whose end date is today's date in UTC; gmtime makes the date independent of
  // the local time zone.
  MariaBranch today{"1.0", "Stable", "", ""};
  char buf[16];
  std::time_t now = std::time(nullptr);
  std::strftime(buf, sizeof buf, "%Y-%m-%d", std::gmtime(&now));
  today.eolDate = buf;
  EXPECT_FALSE(today.supported());  // past from 00:00 UTC of that day

  struct Case {
    std::string branch, url, version, err;
  } cases[] = {
      {"11.8", "https://d/zip", "11.8.2", ""},
      {"11.4", "", "", "no Windows zip found for MariaDB 11.4"},
      {"11", "", "", "invalid MariaDB version \"11\""},
  };
  // Traced: 11.8 takes the plain winx64 zip, and its http link comes back as https. 11.4 has no
  // zip. "11" isn't a full series and is refused.
  for (auto& c : cases) {
    setBranches("auto", c.branch);
    RecipeResult r;
    EXPECT_EQ(resolveMariaREST(*a, maria, r), c.err) << c.branch;
    EXPECT_EQ(r.URL, c.url) << c.branch;
    EXPECT_EQ(r.Version, c.version) << c.branch;
  }
  // "lts" works like "auto": an installed series past its end date gets a
  // note, and the newest supported long-term series is downloaded.
  Module* mysql = a->module("mysql");
  // If the mysql module reports a version, its series is put into the second feed with an end date
  // in 2020, so it reads as past.
  std::string installed = mysql ? branchOf(mysql->version()) : "";
  std::string entry = installed.empty() ? "" : R"({"release_id": ")" + installed +
      R"(", "release_status": "Stable", "release_support_type": "Long Term Support", "release_eol_date": "2020-01-01"},)";
  // The fixture is added after the server has started. 11.8 has no end date field at all, so it
  // stays supported and is the newest long-term series.
  fx.text("/m2/", R"({"major_releases": [)" + entry + R"(
    {"release_id": "11.8", "release_status": "Stable", "release_support_type": "Long Term Support"}]})");
  fx.text("/m2/11.8/latest/", R"({"releases": {"11.8.2": {"files": [{"file_name": "m-winx64.zip", "file_download_url": "http://d/zip"}]}}})");
  // "lts", "auto" and an empty setting must all behave the same way.
  for (const char* setting : {"lts", "auto", ""}) {
    setBranches("auto", setting);
    RecipeResult r;
    EXPECT_EQ(resolveMariaREST(*a, {"mariadb-rest", fx.url("/m2/")}, r), "") << setting;
    EXPECT_EQ(r.Version, "11.8.2");
    // The note appears only when a MariaDB is installed.
    EXPECT_EQ(r.Note, installed.empty() ? "" : "MariaDB " + installed + " no longer gets updates. Choose a newer version in Settings.");
  }
}

TEST_F(Feeds, BranchesFromTheFeedsAndEmptyWhenDown) {
  // The overrides replace the hosts, and the recipes add their own paths under them; that is why
  // the fixtures sit under ~windows/releases/releases.json and rest-api/mariadb/.
  setenv("WENDLOR_PHP_URL", fx.url("/php-host").c_str(), 1);
  setenv("WENDLOR_MARIADB_URL", fx.url("/maria-host").c_str(), 1);
  fx.text("/php-host/~windows/releases/releases.json", kPHPIndex);
  fx.text("/maria-host/rest-api/mariadb/", mariaList());
  resetSourcesForTest();  // the built-in recipes follow the overrides
  Json b = availableBranches();
  EXPECT_EQ(b["php"], Json::parse(R"(["8.10", "8.4", "8.3"])"));
  // Only supported MariaDB branches are offered: the RC 12.0 and the past 10.6 are dropped, and
  // each end date is passed through as written, even when unreadable.
  EXPECT_EQ(b["mariadb"], Json::parse(R"([{"id": "11.8", "lts": true, "eol": ""},
    {"id": "11.4", "lts": true, "eol": "2029-05-29"}, {"id": "10.11", "lts": true, "eol": "not a date"}])"));
  // The branches route is a GET and must return exactly what availableBranches builds.
  auto& route = routeTable().at("branches");
  EXPECT_TRUE(route.get);
  EXPECT_EQ(route.fn(*a, Request{}, {"branches"}).value, b);

  // Paths the server doesn't serve leave both lists empty instead of failing.
  setenv("WENDLOR_PHP_URL", fx.url("/nowhere").c_str(), 1);
  setenv("WENDLOR_MARIADB_URL", fx.url("/nowhere").c_str(), 1);
  EXPECT_EQ(encodeJson(availableBranches()), R"({"php":[],"mariadb":[]})");
}

}  // namespace
