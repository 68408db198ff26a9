/*
 * Tests the version menus offered for downloaded components: Node.js, phpMyAdmin and Composer. It
 * also covers their cached versions endpoint, version picking and the fallback resolvers, all
 * against a local fixture server. SetUp resets the sources and the version cache. It serves a
 * Node.js release index that tests rewrite through nodeIndex and counts those fetches in nodeHits.
 * It then points each upstream URL environment variable at the server before making the app, and
 * TearDown unsets them and clears the state again. show() flattens a list into "label | group |
 * rec" lines so expectations read as text.
 */
#include "components/version_lists.h"

#include <gtest/gtest.h>

#include "components/component.h"
#include "components/resolvers.h"
#include "components/sources.h"
#include "components/version_feeds.h"
#include "core/json.h"
#include "core/routes.h"
#include "core/text.h"
#include "core/versions.h"
#include "servers/launcher.h"
#include "tests/components/fixture_server.h"
#include "tests/test_util.h"

namespace {

// A Node.js release index entry for this computer's build (or another one).
std::string node(const std::string& v, const std::string& lts, bool here = true) {
  // Off this machine, the entry lists only a Windows zip, so it has no build here and must be left
  // out; that is why 21.0.0 never shows.
  std::string build = here ? std::string("linux-") + nodeArch() : "win-x64-zip";
  // lts is inserted as raw JSON: false, or a quoted release codename.
  return R"({"version": "v)" + v + R"(", "files": ["src", ")" + build + R"("], "lts": )" + lts + "}";
}

struct Lists : ::testing::Test {
  FixtureServer fx;
  TempDir t;
  std::shared_ptr<App> a;
  std::string nodeIndex;
  // Counting index requests lets the cache tests tell a served copy from a new fetch.
  int nodeHits = 0;
  void SetUp() override {
    resetSourcesForTest();
    clearVersionCacheForTest();
    // The index mixes current and LTS lines, one foreign build, and an old 17.9.1 that is absent
    // from the expected list.
    nodeIndex = "[" + node("23.3.0", "false") + "," + node("22.12.0", "\"Jod\"") + "," + node("22.9.0", "false") + "," +
                node("21.0.0", "false", false) + "," + node("20.18.1", "\"Iron\"") + "," + node("17.9.1", "false") + "]";
    fx.srv.Get("/node/dist/index.json", [this](const httplib::Request&, httplib::Response& r) {
      nodeHits++;
      r.set_content(nodeIndex, "application/json");
    });
    fx.text("/pma/home_page/version.json", R"({"version": "5.2.2"})");
    fx.start();
    for (auto [name, path] : std::vector<std::pair<const char*, const char*>>{
             {"WENDLOR_NODE_URL", "/node"}, {"WENDLOR_PHPMYADMIN_URL", "/pma"}, {"WENDLOR_PHPMYADMIN_FILES_URL", "/files"},
             {"WENDLOR_COMPOSER_URL", "/composer"}, {"WENDLOR_GITHUB_URL", "/gh"}})
      setenv(name, fx.url(path).c_str(), 1);
    // The app is made after the URL variables point at the fixture server.
    a = makeTestApp(t.path);
  }
  void TearDown() override {
    for (const char* n : {"WENDLOR_NODE_URL", "WENDLOR_PHPMYADMIN_URL", "WENDLOR_PHPMYADMIN_FILES_URL", "WENDLOR_COMPOSER_URL", "WENDLOR_GITHUB_URL"})
      unsetenv(n);
    clearVersionCacheForTest();
    resetSourcesForTest();
  }
  static std::vector<std::string> show(const VersionList& l) {
    std::vector<std::string> out;
    // " | rec" is added only for the recommended entry.
    for (auto& o : l.versions) out.push_back(o.label + " | " + o.group + (o.rec ? " | rec" : ""));
    return out;
  }
  ApiResult endpoint(const std::string& path, const std::string& query = "") {
    Request r;
    // Any non-empty query becomes the refresh parameter, and the path is split on "/" into the
    // route's arguments.
    if (!query.empty()) r.params.push_back({"refresh", query});
    return routeTable().at("versions").fn(*a, r, split(path, "/"));
  }
};

TEST_F(Lists, NodeGroupsRecommendationAndNote) {
  VersionList l;
  ASSERT_EQ(nodeVersions(*a, l), "");
  // lts false gives "(current)" and a codename gives "LTS (codename)". Only the newest LTS,
  // 22.12.0 over 20.18.1, is recommended.
  EXPECT_EQ(show(l), (std::vector<std::string>{
                         "Node.js 23.3.0 | Node.js 23 (current)",
                         "Node.js 22.12.0 | Node.js 22 LTS (Jod) | rec",
                         "Node.js 22.9.0 | Node.js 22 (current)",
                         "Node.js 20.18.1 | Node.js 20 LTS (Iron)",
                     }));
  std::string site = fx.url("/node");
  EXPECT_EQ(l.versions[1].url, site + "/dist/v22.12.0/node-v22.12.0-linux-" + nodeArch() + ".tar.gz");
  // The sums: prefix points the checksum at the release's SHASUMS256 list and not at a single
  // hash.
  EXPECT_EQ(l.versions[1].sha, "sums:" + site + "/dist/v22.12.0/SHASUMS256.txt");
  EXPECT_EQ(l.note, "Official builds from nodejs.org. LTS versions get updates for longest.");

  // Thirty releases of one line: the 25 newest stay; only current lines: nothing recommended.
  nodeIndex = "[";
  // Builds 23.0.0 through 23.29.0. The 25 newest are 23.5.0 to 23.29.0, and with no LTS line
  // nothing is recommended.
  for (int i = 0; i < 30; i++) nodeIndex += (i ? "," : "") + node("23." + std::to_string(i) + ".0", "false");
  nodeIndex += "]";
  ASSERT_EQ(nodeVersions(*a, l), "");
  ASSERT_EQ(l.versions.size(), 25u);
  EXPECT_EQ(l.versions.front().v, "23.29.0");
  for (auto& o : l.versions) EXPECT_FALSE(o.rec);

  nodeIndex = "[" + node("21.0.0", "false", false) + "]";
  // An index with no build for this machine and an object in place of an array give different
  // errors.
  EXPECT_EQ(nodeVersions(*a, l), "no Node.js downloads found for this computer");
  nodeIndex = "{}";
  EXPECT_EQ(nodeVersions(*a, l), "unexpected answer from nodejs.org");
}

TEST_F(Lists, PhpMyAdminFromFeedAndTags) {
  int pages = 0;
  // Tags come in pages. Page 3 is empty and ends the paging, which is why pages ends at 3.
  fx.srv.Get("/gh/repos/phpmyadmin/phpmyadmin/tags", [&](const httplib::Request& q, httplib::Response& r) {
    pages++;
    std::string page = q.get_param_value("page");
    if (page == "1") r.set_content(R"([{"name": "RELEASE_5_2_1"}, {"name": "RELEASE_5_2_1RC1"}, {"name": "RELEASE_4_8_5"}])", "application/json");
    else if (page == "2") r.set_content(R"([{"name": "RELEASE_4_9_11"}, {"name": "STABLE"}])", "application/json");
    else r.set_content("[]", "application/json");
  });
  VersionList l;
  ASSERT_EQ(pmaVersions(*a, l), "");
  EXPECT_EQ(pages, 3);
  // From the tags only RELEASE_5_2_1 and RELEASE_4_9_11 remain, as 5.2.1 and 4.9.11. The feed adds
  // 5.2.2, which is recommended.
  EXPECT_EQ(show(l), (std::vector<std::string>{"phpMyAdmin 5.2.2 | phpMyAdmin 5.2 | rec", "phpMyAdmin 5.2.1 | phpMyAdmin 5.2",
                                               "phpMyAdmin 4.9.11 | phpMyAdmin 4.9"}));
  EXPECT_EQ(l.versions[0].url, fx.url("/files") + "/phpMyAdmin/5.2.2/phpMyAdmin-5.2.2-all-languages.zip");
  // The checksum is a template: {url} stands for the archive URL, so the hash sits beside the
  // archive.
  EXPECT_EQ(l.versions[0].sha, "{url}.sha256");

  setenv("WENDLOR_PHPMYADMIN_URL", fx.url("/down").c_str(), 1);  // feed down: tags alone, the newest recommended
  ASSERT_EQ(pmaVersions(*a, l), "");
  // Without the feed, the newest tag becomes the recommendation. With the tags also gone, the
  // error names the site.
  EXPECT_EQ(show(l)[0], "phpMyAdmin 5.2.1 | phpMyAdmin 5.2 | rec");
  setenv("WENDLOR_GITHUB_URL", fx.url("/down").c_str(), 1);
  EXPECT_EQ(pmaVersions(*a, l), "www.phpmyadmin.net can't be reached");
}

TEST_F(Lists, ComposerFromVersionsAndReleases) {
  // Only stable, plus the numbered series "2.2" and "1", show in the expected list. The 2.2 entry
  // is marked LTS for old PHP, and preview and snapshot never appear.
  fx.text("/composer/versions", R"({"stable": [{"version": "2.8.4"}, {"version": "2.8.3"}],
    "preview": [{"version": "2.9.0"}], "snapshot": [{"version": "2.9.1"}],
    "2.2": [{"version": "2.2.25", "lts": true}], "1": [{"version": "1.10.27"}]})");
  // The draft and prerelease tags are dropped, and of these releases only 2.8.2 joins the list.
  fx.text("/gh/repos/composer/composer/releases", R"([
    {"tag_name": "2.8.5", "draft": true}, {"tag_name": "2.8.6", "prerelease": true},
    {"tag_name": "2.8.2"}, {"tag_name": "1.10.26"}, {"tag_name": "v2.7.0"}])");
  VersionList l;
  ASSERT_EQ(composerVersions(*a, l), "");
  EXPECT_EQ(show(l), (std::vector<std::string>{
                         "Composer 2.8.4 | Composer 2.8 | rec", "Composer 2.8.3 | Composer 2.8", "Composer 2.8.2 | Composer 2.8",
                         "Composer 2.2.25 (LTS, for old PHP) | Composer 2.2", "Composer 1.10.27 | Composer 1.10"}));
  EXPECT_EQ(l.versions[0].url, fx.url("/composer") + "/download/2.8.4/composer.phar");
  EXPECT_EQ(l.versions[0].sha, "{url}.sha256sum");

  setenv("WENDLOR_COMPOSER_URL", fx.url("/down").c_str(), 1);  // versions down: the newest release recommended
  ASSERT_EQ(composerVersions(*a, l), "");
  // With the versions feed down, the one release left is recommended.
  EXPECT_EQ(show(l), (std::vector<std::string>{"Composer 2.8.2 | Composer 2.8 | rec"}));
  setenv("WENDLOR_GITHUB_URL", fx.url("/down").c_str(), 1);
  EXPECT_EQ(composerVersions(*a, l), "getcomposer.org can't be reached");

  std::vector<GHRelease> rel;
  // ghReleases reports a 404 as a status error, and an object where an array belongs as an
  // unexpected answer.
  setenv("WENDLOR_GITHUB_URL", fx.url("/composer").c_str(), 1);  // /composer/repos/... is missing: a status error
  EXPECT_EQ(ghReleases("x/y", rel), "127.0.0.1:" + std::to_string(fx.port) + " answered 404 Not Found");
  fx.text("/obj/repos/x/y/releases", R"({"tag_name": "1.0.0"})");
  setenv("WENDLOR_GITHUB_URL", fx.url("/obj").c_str(), 1);
  EXPECT_EQ(ghReleases("x/y", rel), "unexpected answer from GitHub");
}

TEST_F(Lists, TheEndpointCachesFor15Minutes) {
  struct Case {
    std::string path;
    std::string err;
  } bad[] = {{"versions", "bad request"}, {"versions/nodejs/x", "bad request"}, {"versions/NodeJS", "unknown component"}};
  for (auto& c : bad) EXPECT_EQ(endpoint(c.path).error, c.err) << c.path;

  // System-package components get an empty list with a note and trigger no fetch, so nodeHits
  // stays 0.
  for (const char* id : {"apache", "nginx", "php", "mariadb", "redis", "postgresql"}) {
    ApiResult r = endpoint(std::string("versions/") + id);
    EXPECT_EQ(encodeJson(r.value), R"({"versions":[],"note":"The version comes from your system's packages."})") << id;
  }
  EXPECT_EQ(nodeHits, 0);

  ApiResult r = endpoint("versions/nodejs");
  ASSERT_FALSE(r.failed) << r.error;
  EXPECT_EQ(encodeJson(r.value["versions"][1]), R"j({"v":"22.12.0","label":"Node.js 22.12.0","group":"Node.js 22 LTS (Jod)","rec":true})j");
  EXPECT_FALSE(r.value["versions"][0].contains("rec"));
  endpoint("versions/nodejs");
  endpoint("versions/nodejs", "true");
  // Trace: the first call fetches (1), the plain repeat and refresh=true are served from cache,
  // and only refresh=1 forces a second fetch (2).
  EXPECT_EQ(nodeHits, 1);
  endpoint("versions/nodejs", "1");
  EXPECT_EQ(nodeHits, 2);
  // 899 seconds old is still fresh. One more second reaches 900, the 15 minutes, and the next call
  // fetches (3).
  ageVersionCacheForTest(899);
  endpoint("versions/nodejs");
  EXPECT_EQ(nodeHits, 2);
  ageVersionCacheForTest(1);
  endpoint("versions/nodejs");
  EXPECT_EQ(nodeHits, 3);

  // A forced fetch that fails answers its error; the cached list is still served after it.
  nodeIndex = "{}";
  EXPECT_EQ(endpoint("versions/nodejs", "1").error, "unexpected answer from nodejs.org");
  // The failed forced fetch counted as hit 4, and the following call is answered from the earlier
  // cached list without fetching.
  EXPECT_FALSE(endpoint("versions/nodejs").failed);
  EXPECT_EQ(nodeHits, 4);
}

TEST_F(Lists, PickVersion) {
  VersionOpt o;
  struct Case {
    std::string v, err;
  } cases[] = {
      {"latest", "invalid version \"latest\""},
      {std::string(32, '1'), "invalid version \"" + std::string(32, '1') + "\""},
      {"1\n", "invalid version \"1\\n\""},
      {"99.0.0", "version 99.0.0 isn't offered any more — reopen Components to see the current list"},
  };
  // Non-version text, an over-long string and an embedded newline are rejected, with the newline
  // escaped in the message. A well-formed but unlisted version gets the "reopen" error.
  for (auto& c : cases) EXPECT_EQ(pickVersion(*a, "nodejs", c.v, o), c.err) << c.v;
  ASSERT_EQ(pickVersion(*a, "nodejs", "20.18.1", o), "");
  EXPECT_EQ(o.label, "Node.js 20.18.1");
  EXPECT_TRUE(endsWith(o.url, "/node-v20.18.1-linux-" + std::string(nodeArch()) + ".tar.gz"));
  // A release published after the menu was built is found by the second, forced fetch.
  nodeIndex = "[" + node("24.0.0", "false") + "]";
  // 24.0.0 isn't in the cached menu, so pickVersion refetches with force and finds it.
  EXPECT_EQ(pickVersion(*a, "nodejs", "24.0.0", o), "");
  nodeIndex = "nope";
  // With the cache cleared and a broken index, the fetch error reaches the caller.
  clearVersionCacheForTest();
  EXPECT_EQ(pickVersion(*a, "nodejs", "24.0.0", o), "unexpected answer from nodejs.org");
}

TEST_F(Lists, FallbackResolvers) {
  std::string url, sha;
  ASSERT_EQ(resolveNode(*a, url, sha), "");
  // The fallback takes the recommended LTS, 22.12.0, and without a sums list the checksum stays
  // empty.
  EXPECT_TRUE(endsWith(url, "/dist/v22.12.0/node-v22.12.0-linux-" + std::string(nodeArch()) + ".tar.gz")) << url;
  EXPECT_EQ(sha, "");  // no sums list served
  fx.text("/node/dist/v23.3.0/SHASUMS256.txt", std::string(64, 'f') + "  node-v23.3.0-linux-" + nodeArch() + ".tar.gz\n");
  nodeIndex = "[" + node("23.3.0", "false") + "," + node("22.9.0", "false") + "]";  // nothing recommended: the newest
  ASSERT_EQ(resolveNode(*a, url, sha), "");
  EXPECT_TRUE(contains(url, "v23.3.0")) << url;
  // The checksum is read from the sums line naming this machine's archive.
  EXPECT_EQ(sha, std::string(64, 'f'));

  fx.text("/files/phpMyAdmin/5.2.2/phpMyAdmin-5.2.2-all-languages.zip.sha256", std::string(40, 'e') + "\n");
  ASSERT_EQ(resolvePMA(*a, url, sha), "");
  EXPECT_EQ(url, fx.url("/files") + "/phpMyAdmin/5.2.2/phpMyAdmin-5.2.2-all-languages.zip");
  // The .sha256 file holds 40 hex digits, which is rejected as a SHA-256, so sha stays empty.
  EXPECT_EQ(sha, "");  // a SHA-1 is no SHA-256
  fx.text("/pma2/home_page/version.json", R"({"version": "5.2"})");
  setenv("WENDLOR_PHPMYADMIN_URL", fx.url("/pma2").c_str(), 1);
  // A feed version with only two parts, "5.2", is refused.
  EXPECT_EQ(resolvePMA(*a, url, sha), "unexpected answer from www.phpmyadmin.net");

  setenv("WENDLOR_COMPOSER_URL", "http://127.0.0.1:1", 1);  // no network: the link, no checksum, no error
  // With Composer unreachable, the fallback gives the latest-stable link and no checksum instead
  // of failing.
  ASSERT_EQ(resolveComposer(*a, url, sha), "");
  EXPECT_EQ(url, "http://127.0.0.1:1/download/latest-stable/composer.phar");
  EXPECT_EQ(sha, "");
  // A URL with a query string comes back unchanged.
  EXPECT_EQ(downloadURL("https://x/y?z"), "https://x/y?z");
}

TEST_F(Lists, ComponentsAskTheManifestFirst) {
  Component* pma = findComponent(*a, "phpmyadmin");
  std::string url, sha;
  // The built-in recipe reads the (overridden) feed; its checksum sits beside the archive.
  fx.text("/files/phpMyAdmin/5.2.2/phpMyAdmin-5.2.2-all-languages.zip.sha256", std::string(64, 'd'));
  // The checksum is the 64-digit content of the file beside the archive.
  ASSERT_EQ(pma->resolve(*a, url, sha), "");
  EXPECT_EQ(url, fx.url("/files") + "/phpMyAdmin/5.2.2/phpMyAdmin-5.2.2-all-languages.zip");
  EXPECT_EQ(sha, std::string(64, 'd'));
  // Node.js has no recipe: its fallback answers silently.
  ASSERT_EQ(findComponent(*a, "nodejs")->resolve(*a, url, sha), "");
  EXPECT_TRUE(contains(url, "v22.12.0")) << url;
  // A failing manifest recipe and a failing fallback: the manifest's error.
  setenv("WENDLOR_PHPMYADMIN_URL", fx.url("/down").c_str(), 1);
  // Reset so the built-in recipe is read again with the failing feed URL, and a failure also
  // empties url.
  resetSourcesForTest();
  EXPECT_EQ(pma->resolve(*a, url, sha), "127.0.0.1:" + std::to_string(fx.port) + " answered 404 Not Found");
  EXPECT_EQ(url, "");
  // A recipe's note is logged as a warning under the component's ID, and the
  // download still goes ahead (the note needs an installed PHP of an old series).
  if (phpVersion(*a).empty()) return;
  fx.text("/old-php/releases.json", R"({"7.0": {"version": "7.0.33", "ts-vc14-x64": {"zip": {"path": "php-7.0.33.zip"}}}})");
  writeText(t.file("config/sources.json"), R"({"format": 1, "components": {"nodejs": {"linux": [
    {"type": "php-releases", "url": ")" + fx.url("/old-php/releases.json") + R"(", "base": "https://b/"}]}}})");
  loadSources(*a);
  ASSERT_EQ(findComponent(*a, "nodejs")->resolve(*a, url, sha), "");
  EXPECT_EQ(url, "https://b/php-7.0.33.zip");
  auto logs = a->logsSince(0);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Src, "nodejs");
  EXPECT_EQ(logs.back().Level, "warn");
  EXPECT_EQ(logs.back().Msg, "PHP " + branchOf(phpVersion(*a)) +
                                 " no longer gets updates. Choose PHP 7.0 in Settings to move to a supported version.");
}

TEST(VersionHelpers, NewestFirstAndAtLeast) {
  std::vector<VersionOpt> opts = {{"1.9.0"}, {"1.10.0"}, {"1.2.0"}, {"1.10.0", "second"}};
  // Ordering is numeric, so 1.10.0 comes before 1.9.0, and equal versions keep their input order
  // ("1.10.0" before "1.10.0second").
  newestFirst(opts);
  std::vector<std::string> got;
  for (auto& o : opts) got.push_back(o.v + o.label);
  EXPECT_EQ(got, (std::vector<std::string>{"1.10.0", "1.10.0second", "1.9.0", "1.2.0"}));
  struct Case {
    const char* v;
    int major, minor;
    bool want;
  } cases[] = {{"18.0.0", 18, 0, true}, {"17.99.0", 18, 0, false}, {"4.9.0", 4, 9, true},
               {"4.8.99", 4, 9, false}, {"v18.0.0", 18, 0, false}, {"18.0", 18, 0, false}, {"19.0.0", 18, 5, true}};
  // atLeast wants three dotted numbers with no "v" prefix, so "18.0" and "v18.0.0" fail. A higher
  // major wins whatever the minor: 19.0.0 passes 18.5.
  for (auto& c : cases) EXPECT_EQ(atLeast(c.v, c.major, c.minor), c.want) << c.v;
}

}  // namespace
