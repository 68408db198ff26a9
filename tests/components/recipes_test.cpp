/*
 * Tests the download recipes against a FixtureServer. It runs each recipe type alone through
 * runRecipe, checks the checksum sources read by shaFrom, and has resolveLatest walk a
 * sources.json list. It also covers the expand and jsonPath helpers. SetUp resets the loaded
 * sources and points the GitHub API base at the fixture through WENDLOR_GITHUB_URL. TearDown
 * undoes both, so no later test inherits them.
 */
#include "components/recipes.h"

#include <gtest/gtest.h>

#include "components/sources.h"
#include "core/json.h"
#include "tests/components/fixture_server.h"
#include "tests/test_util.h"

namespace {

// These are digests of SHA-256 and SHA-1 length, served by the checksum routes below.
const std::string kSha256(64, 'a');
const std::string kSha1(40, 'b');

struct Recipes : ::testing::Test {
  FixtureServer fx;
  TempDir t;
  std::shared_ptr<App> a;
  void SetUp() override {
    resetSourcesForTest();
    // Two matching links in page order: an older version with a root-relative href, then a newer
    // one with a full URL.
    fx.text("/page", R"(<a href="/dl/tool-2.4.9.zip">old</a> <a href="https://x.example/dl/tool-2.4.68.zip">new</a>)");
    // The version under num is a number, which the json-version recipe must reject.
    fx.text("/feed.json", R"({"stable": [{"version": "2.8.4"}], "num": [{"version": 7}]})");
    fx.text("/notjson", "<html>");
    fx.text("/dl/file-2.8.4.bin.sha256", kSha256 + "  file-2.8.4.bin\n");
    fx.text("/dl/sha1.sha1", kSha1 + "\n");
    // This body is too short to be a digest.
    fx.text("/dl/short.sha256", "abc\n");
    // A sums file with a junk line, and a binary-mode * before one name.
    fx.text("/sums.txt", "zzz\n" + std::string(64, 'c') + "  other.tgz\n" + kSha256 + " *node-v1.2.3-linux-x64.tar.gz\n");
    // Two assets share a name, so taking the first match must give u1.
    fx.text("/gh/repos/o/tool/releases/latest",
            R"({"tag_name": "v4.8.1", "assets": [{"name": "tool-4.8.0.php", "browser_download_url": "u0"},
                {"name": "tool-4.8.1.php", "browser_download_url": "u1"}, {"name": "tool-4.8.1.php", "browser_download_url": "u2"}]})");
    fx.text("/gh/repos/o/empty/releases/latest", R"({"tag_name": ""})");
    fx.start();
    // The overwrite flag of 1 keeps a value already in the environment from hiding the fixture.
    setenv("WENDLOR_GITHUB_URL", fx.url("/gh").c_str(), 1);
    a = makeTestApp(t.path);
  }
  void TearDown() override {
    unsetenv("WENDLOR_GITHUB_URL");
    resetSourcesForTest();
  }
  Recipe recipe(const std::string& type) {
    Recipe r;
    r.type = type;
    return r;
  }
};

TEST_F(Recipes, EachTypeAgainstFixtures) {
  struct Case {
    std::string name;
    Recipe r;
    RecipeResult want;
    std::string err;
  };
  std::string u = fx.url();
  // With a version template, scrape picks the highest version, comparing numbers so 2.4.68 beats
  // 2.4.9. Without one it takes the first match in page order and prefixes base to links that
  // start with /. An empty template takes the whole match. static fills in {os} and {arch} but
  // leaves {v} as text, since nothing supplies a version.
  std::vector<Case> cases = {
      {"scrape newest by version", {"scrape", u + "/page", "https://base", R"re(href="([^"]*tool-(\d+\.\d+\.\d+)\.zip)")re", "{1}", "{2}"},
       {"https://x.example/dl/tool-2.4.68.zip", "", "2.4.68", ""}, ""},
      {"scrape page order, base for / links", {"scrape", u + "/page", "https://base", R"re(href="([^"]*tool-(\d+\.\d+\.\d+)\.zip)")re", "{1}"},
       {"https://base/dl/tool-2.4.9.zip", "", "", ""}, ""},
      {"scrape empty template takes the match", {"scrape", u + "/page", "", R"(tool-\d+\.\d+\.\d+\.zip)"},
       {"tool-2.4.9.zip", "", "", ""}, ""},
      {"scrape without a match", {"scrape", u + "/page", "", "nothing-here"}, {}, "download link not found on " + u + "/page"},
      {"scrape bad pattern", {"scrape", u + "/page", "", "(unclosed"}, {}, "error parsing regexp: missing ): (unclosed"},
      {"static with placeholders", {"static", "https://h/{os}/{arch}/x-{v}.zip", "", "", "", "{v}"},
       {"https://h/linux/" + std::string(recipeArch()) + "/x-{v}.zip", "", "{v}", ""}, ""},
      {"json-version with sidecar checksum", {"json-version", u + "/feed.json", "", "", u + "/dl/file-{v}.bin", "", "stable.0.version", "{url}.sha256"},
       {u + "/dl/file-2.8.4.bin", kSha256, "2.8.4", ""}, ""},
      {"json-version number instead of text", {"json-version", u + "/feed.json", "", "", "x", "", "num.0.version"}, {}, "no version found at " + u + "/feed.json"},
      {"json-version not JSON", {"json-version", u + "/notjson", "", "", "x", "", "v"}, {}, "unexpected answer from " + u + "/notjson"},
      {"json-version feed missing", {"json-version", u + "/gone", "", "", "x", "", "v"}, {}, "127.0.0.1:" + std::to_string(fx.port) + " answered 404 Not Found"},
      {"github-release", {"github-release", "", "", "", "", "", "", "{url}.sha256", "o/tool", "tool-{vnum}.php"}, {"u1", "", "4.8.1", ""}, ""},
      {"github-release without the asset", {"github-release", "", "", "", "", "", "", "", "o/tool", "tool-{v}.zip"}, {}, "tool-v4.8.1.zip isn't in the latest o/tool release"},
      {"github-release empty tag", {"github-release", "", "", "", "", "", "", "", "o/empty", "x"}, {}, "unexpected answer from GitHub"},
      {"unknown type", {"ftp\"x"}, {}, "unknown recipe type \"ftp\\\"x\" (update Wendlor Panel)"},
  };
  // For github-release, {vnum} is the tag without its v and {v} is the tag as given, so
  // tool-{v}.zip looks for tool-v4.8.1.zip. A checksum source that can't be fetched leaves SHA
  // empty rather than failing.
  for (auto& c : cases) {
    RecipeResult got;
    EXPECT_EQ(runRecipe(*a, c.r, got), c.err) << c.name;
    // Failed cases check only the message; the result fields are not checked.
    if (!c.err.empty()) continue;
    EXPECT_EQ(got.URL, c.want.URL) << c.name;
    EXPECT_EQ(got.SHA, c.want.SHA) << c.name;
    EXPECT_EQ(got.Version, c.want.Version) << c.name;
  }
}

TEST_F(Recipes, ChecksumSpecs) {
  std::string u = fx.url();
  struct Case {
    std::string source, url, want;
  } cases[] = {
      {"", u + "/x", ""},
      {"{url}.sha256", u + "/dl/file-2.8.4.bin", kSha256},
      {u + "/dl/sha1.sha1", "ignored", kSha1},
      {u + "/dl/short.sha256", "ignored", ""},
      {"{url}.missing", u + "/dl/file", ""},
      {"sums:" + u + "/sums.txt", "https://n/dist/v1.2.3/node-v1.2.3-linux-x64.tar.gz", kSha256},
      {"sums:" + u + "/sums.txt", "https://n/dist/v1.2.3/other.tgz", std::string(64, 'c')},
      {"sums:" + u + "/sums.txt", "https://n/nothere.tgz", ""},
      {"sums:" + u + "/gone", "https://n/other.tgz", ""},
      {"0123abcd", "x", "0123abcd"},
  };
  // An empty source, a missing or short checksum file, or a sums file without the name all give an
  // empty string. {url} takes the download URL, and sums: matches the URL's last path part against
  // each line. A source that is neither a URL nor sums: comes back as the digest itself.
  for (auto& c : cases) EXPECT_EQ(shaFrom(c.source, c.url), c.want) << c.source;
}

TEST_F(Recipes, ResolveLatestWalksTheLayers) {
  RecipeResult r;
  // None of these ids resolves before sources.json is written and loaded.
  for (const char* item : {"apache", "php", "mariadb", "nothing"})
    EXPECT_EQ(resolveLatest(*a, item, r), std::string("no download recipe for ") + item + " on this system");

  std::string u = fx.url();
  writeText(t.file("config/sources.json"), R"({"format": 1, "components": {
    "composer": {"linux": [{"type": "json-version", "url": ")" + u + R"(/gone", "field": "v"},
                           {"type": "scrape", "url": ")" + u + R"(/page", "pattern": "nothing"},
                           {"type": "static", "url": "https://h/dl/tool-2.4.68-win.zip"}]},
    "wordpress": {"all": [{"type": "static", "url": "https://h/latest-9.9.9.zip"}]},
    "mirrored": {"all": [{"type": "static", "url": "http://10.0.0.5:8080/dl/tool-3.1.4.zip"}]},
    "unnumbered": {"all": [{"type": "static", "url": "http://127.0.0.1:8080/dl/tool.zip"}]},
    "myitem": {"all": [{"type": "json-version", "url": ")" + u + R"(/gone", "field": "v"},
                        {"type": "scrape", "url": ")" + u + R"(/page", "pattern": "nothing"}]}}})");
  // The file has to be on disk before this call reads it.
  loadSources(*a);
  // composer's linux list holds three recipes: the first two fail and the static one answers.
  ASSERT_EQ(resolveLatest(*a, "composer", r), "");
  EXPECT_EQ(r.URL, "https://h/dl/tool-2.4.68-win.zip");
  EXPECT_EQ(r.Version, "2.4.68");  // from the link
  ASSERT_EQ(resolveLatest(*a, "wordpress", r), "");
  EXPECT_EQ(r.Version, "");  // a "latest" link keeps no version
  // The host's address is no version; the path's number is.
  ASSERT_EQ(resolveLatest(*a, "mirrored", r), "");
  EXPECT_EQ(r.Version, "3.1.4");
  ASSERT_EQ(resolveLatest(*a, "unnumbered", r), "");
  EXPECT_EQ(r.Version, "");
  // Every recipe failing: the first failure is reported.
  EXPECT_EQ(resolveLatest(*a, "myitem", r), "127.0.0.1:" + std::to_string(fx.port) + " answered 404 Not Found");
}

TEST(RecipeHelpers, ExpandAndJSONPath) {
  // Every {v} is replaced, and an unknown key such as {x} is left as written.
  EXPECT_EQ(expand("a{v}b{v}{x}", {{"v", "1"}}), "a1b1{x}");
  EXPECT_EQ(expand("plain", {{"v", "1"}}), "plain");
  Json doc = Json::parse(R"({"a": [{"b": "x"}, 5], "c": {"d": null}})");
  struct Case {
    const char* path;
    bool found;
  } cases[] = {{"a.0.b", true}, {"a.1", true}, {"a.2", false}, {"a.-1", false}, {"a.x", false},
               {"c.d", true}, {"c.e", false}, {"a.1.x", false}};
  // Numbers index arrays, so out-of-range, negative or non-numeric indexes miss, as does stepping
  // into a number. A JSON null still counts as found.
  for (auto& c : cases) EXPECT_EQ(jsonPath(doc, c.path) != nullptr, c.found) << c.path;
  EXPECT_EQ(jsonPath(doc, "a.0.b")->get<std::string>(), "x");
}

}  // namespace
