/*
 * Tests how the panel builds its layered update sources. It covers Ed25519 signature checks,
 * manifest parsing, and the order in which the user's config/sources.json, the signed downloaded
 * cache and the built-in manifest answer lookups. It also covers the refresh that downloads a new
 * signed manifest into the cache. Each test gets a fresh TestSigner whose public key the Sources
 * fixture trusts for the life of the test, so fixtures can be signed, and a second signer stands
 * for a key the panel doesn't trust. The layers are read without an App, so they are reset before
 * and after each test. loadSources reads the files from the app's directory, and refreshSources
 * fetches from the URL in WENDLOR_SOURCES_URL.
 */
#include "components/sources.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/app.h"
#include "core/files.h"
#include "tests/components/fixture_server.h"
#include "tests/components/test_signing.h"
#include "tests/test_util.h"

namespace {

// Builds manifest text with format 1 and the given date, adding extra after a comma. For example,
// manifest("2026-01-01") gives {"format": 1, "updated": "2026-01-01"}, where the digit 1 sits at
// index 11.
std::string manifest(const std::string& updated, const std::string& extra = "") {
  return "{\"format\": 1, \"updated\": \"" + updated + "\"" + (extra.empty() ? "" : ", " + extra) + "}";
}

// True when any log entry since the start has this level and contains text as a substring.
bool logged(App& a, const std::string& level, const std::string& text) {
  for (auto& e : a.logsSince(0))
    if (e.Level == level && e.Msg.find(text) != std::string::npos) return true;
  return false;
}

// The source label of each layer in lookup order, first layer first.
std::vector<std::string> labels() {
  std::vector<std::string> out;
  for (auto& m : sourceLayers()) out.push_back(m->source);
  return out;
}

struct Sources : ::testing::Test {
  TestSigner signer;
  // Declared after signer because members are built in declaration order and Trusted reads the
  // signer's public key.
  TestSigner::Trusted trusted{signer};
  TempDir t;
  std::shared_ptr<App> a = makeTestApp(t.path);
  void SetUp() override { resetSourcesForTest(); }
  void TearDown() override {
    resetSourcesForTest();
    // Refresh tests set the URL override, and clearing it keeps later tests from fetching.
    unsetenv("WENDLOR_SOURCES_URL");
  }
  // Writes the cached manifest and its detached signature beside it, as a download would leave
  // them.
  void writeCache(const std::string& data, const std::string& sig) {
    writeText(t.file("config/sources-cache.json"), data);
    writeText(t.file("config/sources-cache.json.sig"), sig);
  }
};

TEST_F(Sources, SignaturesMustCoverTheExactBytes) {
  std::string data = manifest("2026-10-18");
  std::string sig = signer.sign(data);
  // An Ed25519 signature is 64 bytes. Base64 turns each 3 bytes into 4 characters with padding, so
  // 22 groups give 88 characters.
  ASSERT_EQ(sig.size(), 88u);
  TestSigner other;
  struct Case {
    std::string data, sig;
    bool ok;
  } cases[] = {
      {data, sig, true},
      {data, "\n " + sig + "\n", true},
      {data, sig.substr(0, 86), false},
      {data + " ", sig, false},
      {data, other.sign(data), false},
      {data, "", false},
      {data, "!!!!" + sig.substr(4), false},
  };
  // Whitespace around the signature is accepted. Dropping the two padding characters, one extra
  // byte in the data, another key, an empty signature or non-base64 characters all fail.
  for (auto& c : cases) EXPECT_EQ(verifySig(c.data, c.sig), c.ok) << c.sig;
  setenv("WENDLOR_TEST_MANIFEST_KEY", "abcd", 1);  // not 32 bytes: nothing verifies
  // The signature that verified above now fails because the trusted key was replaced; Trusted's
  // destructor unsets the variable when the test ends.
  EXPECT_FALSE(verifySig(data, sig));
}

TEST_F(Sources, ParsingChecksFormatAndReadsKeysInAnyCase) {
  Manifest m;
  // A format of 0 and a missing format give the same refusal.
  EXPECT_EQ(parseManifest("{\"format\": 0}", "x", m), "not a Wendlor sources file");
  EXPECT_EQ(parseManifest("{\"updated\": \"2026\"}", "x", m), "not a Wendlor sources file");
  // Malformed JSON and a format given as a string fail with some other message.
  EXPECT_NE(parseManifest("{nope", "x", m), "");
  EXPECT_NE(parseManifest("{\"format\": \"1\"}", "x", m), "");
  // Key names match in any case and unknown keys are ignored. "template" is stored as templ, and
  // the second argument becomes the manifest's source label.
  ASSERT_EQ(parseManifest(R"({"FORMAT": 2, "Updated": "2027-01-01", "unknown": 1,
    "Links": {"homebrew": "https://brew.example"},
    "components": {"composer": {"linux": [{"TYPE": "static", "url": "u", "template": "t"}]}}})",
                          "label", m),
            "");
  EXPECT_EQ(m.format, 2);
  EXPECT_EQ(m.updated, "2027-01-01");
  EXPECT_EQ(m.source, "label");
  EXPECT_EQ(m.links["homebrew"], "https://brew.example");
  ASSERT_EQ(m.components["composer"]["linux"].size(), 1u);
  EXPECT_EQ(m.components["composer"]["linux"][0].type, "static");
  EXPECT_EQ(m.components["composer"]["linux"][0].templ, "t");

  Manifest b;
  // The built-in manifest must parse and recommend PHP 8.4, which the release-feed tests expect
  // for "auto".
  ASSERT_EQ(parseBuiltinManifest(b), "");
  EXPECT_EQ(b.updated, "2026-10-18");
  EXPECT_EQ(b.recommended["php"], "8.4");
  EXPECT_EQ(b.packages["apt"]["mariadb"], (std::vector<std::string>{"mariadb-server", "mariadb-client"}));
}

// The table behind the layers lists what the built-in manifest lists, so a
// server brings the same packages whichever of the two answers; PHP brings
// its PostgreSQL driver, for the panel's PostgreSQL.
TEST_F(Sources, BuiltInTableMatchesTheBuiltInManifest) {
  Manifest b;
  ASSERT_EQ(parseBuiltinManifest(b), "");
  const auto& table = builtinPackages();
  // Every manager and component that the built-in manifest names must exist in builtinPackages
  // with the same list, in the same order.
  for (auto& [manager, byID] : b.packages)
    for (auto& [id, names] : byID) {
      auto m = table.find(manager);
      ASSERT_NE(m, table.end()) << manager;
      auto list = m->second.find(id);
      ASSERT_NE(list, m->second.end()) << manager << " " << id;
      EXPECT_EQ(list->second, names) << manager << " " << id;
    }
  // packagesFor for php must include php-pgsql on both apt and dnf.
  for (const char* manager : {"apt", "dnf"}) {
    auto php = packagesFor(manager, "php");
    EXPECT_NE(std::find(php.begin(), php.end(), "php-pgsql"), php.end()) << manager;
  }
}

TEST_F(Sources, LayersComeInOrderWithTheirLabels) {
  EXPECT_EQ(labels(), (std::vector<std::string>{"built in"}));  // before any load
  // The user file gives composer a linux recipe and an all recipe, one apt php list and a homebrew
  // link.
  writeText(t.file("config/sources.json"),
            manifest("2020-01-01", R"("components": {"composer": {"linux": [{"type": "static", "url": "user-linux"}],
                                       "all": [{"type": "static", "url": "user-all"}]}},
                                       "packages": {"apt": {"php": ["php8.4-cli"]}}, "links": {"homebrew": "user-brew"})"));
  // The signed cache overlaps the user file on apt php and adds apt redis, so the lookups below
  // show which layer wins.
  std::string cache = manifest("2026-11-01", R"("packages": {"apt": {"php": ["cached-php"], "redis": ["cached-redis"]}},
                                               "components": {"composer": {"linux": [{"type": "static", "url": "cache-linux"}]}})");
  writeCache(cache, signer.sign(cache));
  loadSources(*a);
  EXPECT_EQ(labels(), (std::vector<std::string>{"your config/sources.json", "Wendlor (signed, downloaded)", "built in"}));

  auto recipes = recipesForOS("composer", "linux");
  std::vector<std::string> urls;
  for (auto& r : recipes) urls.push_back(r.url);
  // Recipes from every layer are concatenated: user linux, then user all, then cache linux, then
  // the built-in layer's last two. Within a layer, the OS-specific entry comes before the all
  // entry.
  ASSERT_EQ(urls.size(), 5u);
  EXPECT_EQ(urls[0], "user-linux");
  EXPECT_EQ(urls[1], "user-all");
  EXPECT_EQ(urls[2], "cache-linux");
  EXPECT_EQ(urls[3], "https://getcomposer.org/versions");
  EXPECT_TRUE(recipesForOS("nothing", "linux").empty());

  // Package lists don't merge: the first layer that lists a component wins. The user's php8.4-cli
  // hides the cached and built-in lists, while redis, absent from the user file, falls through to
  // the cache.
  EXPECT_EQ(packagesFor("apt", "php"), (std::vector<std::string>{"php8.4-cli"}));
  EXPECT_EQ(packagesFor("apt", "redis"), (std::vector<std::string>{"cached-redis"}));
  EXPECT_EQ(packagesFor("brew", "php"), (std::vector<std::string>{"php"}));
  EXPECT_EQ(packagesFor("apt", "nginx"), (std::vector<std::string>{"nginx", "php-cgi"}));  // built-in table
  // A manager that no layer lists gives an empty list.
  EXPECT_TRUE(packagesFor("pacman", "php").empty());
  // Links follow the same rule: the first layer that lists a link wins.
  EXPECT_EQ(sourceLink("homebrew"), "user-brew");
  EXPECT_EQ(sourceLink("vcredist"), "https://aka.ms/vc14/vc_redist.x64.exe");
}

TEST_F(Sources, BadFilesAreSkipped) {
  writeText(t.file("config/sources.json"), manifest("2026-01-01").replace(11, 1, "0"));  // "format": 0
  std::string cache = manifest("2026-11-01");
  struct Case {
    std::string data, sig;
  } cases[] = {
      {cache, signer.sign(cache + "x")},                                  // tampered
      {cache, ""},                                                        // signature missing
      {"{\"format\": 0}", signer.sign("{\"format\": 0}")},                // signed but no format
  };
  // Each bad cache is written over the previous one and loaded again. With the user file also
  // refused, only the built-in layer remains every time.
  for (auto& c : cases) {
    writeCache(c.data, c.sig);
    loadSources(*a);
    EXPECT_EQ(labels(), (std::vector<std::string>{"built in"})) << c.data;
  }
  // The refused user file is reported as a warning naming the parse error.
  EXPECT_TRUE(logged(*a, "warn", "config/sources.json can't be read: not a Wendlor sources file"));
}

TEST_F(Sources, RefreshStoresAGoodSignedManifestByteForByte) {
  FixtureServer fx;
  // Both files end in a newline, so the equality checks on the stored bytes show nothing was
  // trimmed or re-encoded.
  std::string data = manifest("2026-10-18", R"("links": {"homebrew": "from-service"})") + "\n";
  std::string sig = signer.sign(data) + "\n";
  fx.text("/m.json", data, "application/json");
  fx.text("/m.json.sig", sig);
  fx.start();
  setenv("WENDLOR_SOURCES_URL", fx.url("/m.json").c_str(), 1);
  loadSources(*a);
  // No reload follows the refresh, so the new layer showing up means refreshSources installs it
  // itself.
  refreshSources(*a, false);
  EXPECT_EQ(readText(t.file("config/sources-cache.json")), data);
  EXPECT_EQ(readText(t.file("config/sources-cache.json.sig")), sig);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Wendlor (signed, downloaded)", "built in"}));
  EXPECT_EQ(sourceLink("homebrew"), "from-service");
  EXPECT_EQ(cachedSourcesDate(*a), "2026-10-18");

  // Each fetch asks for the manifest and its .sig, which is why a forced refresh adds two hits.
  int hits = fx.hits;
  refreshSources(*a, false);  // within 20 hours: nothing is asked
  EXPECT_EQ(fx.hits, hits);
  refreshSources(*a, true);  // forced, same date: accepted again
  EXPECT_EQ(fx.hits, hits + 2);
}

TEST_F(Sources, RefreshRefusesForeignSignaturesAndOlderEditions) {
  FixtureServer fx;
  TestSigner other;
  std::string foreign = manifest("2027-01-01");
  std::string older = manifest("2026-10-17");
  fx.text("/foreign.json", foreign);
  // Signed with a key the panel doesn't trust, although its date is newer than anything cached.
  fx.text("/foreign.json.sig", other.sign(foreign));
  fx.text("/older.json", older);
  fx.text("/older.json.sig", signer.sign(older));
  fx.start();

  setenv("WENDLOR_SOURCES_URL", fx.url("/foreign.json").c_str(), 1);
  // Forced, so the 20-hour wait can't explain the refusal; nothing is written to the cache.
  refreshSources(*a, true);
  EXPECT_TRUE(logged(*a, "warn", "Update recipes from " + fx.url("/foreign.json") +
                                     " weren't signed by Wendlor and were ignored."));
  EXPECT_FALSE(pathExists(t.file("config/sources-cache.json")));

  // A trusted but older edition, 2026-10-17 against the cached 2026-10-18, leaves the cache
  // untouched.
  std::string cached = manifest("2026-10-18");
  writeCache(cached, signer.sign(cached));
  setenv("WENDLOR_SOURCES_URL", fx.url("/older.json").c_str(), 1);
  refreshSources(*a, true);
  EXPECT_EQ(readText(t.file("config/sources-cache.json")), cached);

  // A cache that isn't JSON has no date and doesn't block the refresh.
  writeCache("garbage", "x");
  EXPECT_EQ(cachedSourcesDate(*a), "");
  refreshSources(*a, true);
  // The older but validly signed manifest now replaces the garbage.
  EXPECT_EQ(readText(t.file("config/sources-cache.json")), older);
}

}  // namespace
