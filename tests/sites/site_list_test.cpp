/*
 * Tests how folders under htdocs/ become the panel's site list, and how each folder's project kind
 * and served folder are found, all inside temporary folders. SitesRoot builds a root with htdocs/
 * and an App over it, and the tests then run sites(), siteDir() and the metadata calls against
 * that root. A test that overrides hostFacts().asRoot or lanIP holds a FactsGuard, so the override
 * is undone when the test ends. Several tests run each case twice, once as a user's panel and once
 * under root, because links inside a site are handled differently in the two modes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "sites/host_facts.h"
#include "sites/sites.h"
#include "tests/test_util.h"

namespace {

// A root folder with an htdocs/ to fill, and an App over it.
struct SitesRoot {
  // Declared before the App, so the App is destroyed first and the folder it works in outlives it.
  TempDir t;
  std::shared_ptr<App> a;
  // The default settings set only apachePort, which is why site URLs in these tests end in
  // ":8080".
  explicit SitesRoot(const std::string& settings = R"({"apachePort": 8080})") {
    mkdirAll(t.file("htdocs"));
    a = makeTestApp(t.path, settings);
  }
  // Absolute path of a site folder. Tests compare Dir, DocRoot and siteDir() results against it.
  std::string site(const std::string& name) const { return t.file("htdocs/" + name); }
  // Writes "x" by default. Calls such as put("My Site/index.php") rely on writeText to create the
  // site folder along the way.
  void put(const std::string& rel, const std::string& text = "x") const { writeText(t.file("htdocs/" + rel), text); }
  void folder(const std::string& name) const { mkdirAll(site(name)); }
};

// Keeps the computer's facts as they were before the test.
struct FactsGuard {
  // Copies the whole HostFacts at construction, so every later override, asRoot or lanIP alike, is
  // put back by the destructor.
  HostFacts saved = hostFacts();
  ~FactsGuard() { hostFacts() = saved; }
};

// Returns the names in list order, so one comparison checks both which sites are present and how
// they are sorted.
std::vector<std::string> names(const std::vector<Site>& list) {
  std::vector<std::string> out;
  for (auto& s : list) out.push_back(s.Name);
  return out;
}

// The pointer points into list and is valid only while list lives. It is nullptr when no site has
// that name.
const Site* find(const std::vector<Site>& list, const std::string& name) {
  for (auto& s : list)
    if (s.Name == name) return &s;
  return nullptr;
}

}  // namespace

// The rows show the rules. ASCII letters and digits are lower-cased and kept, dashes are kept, and
// runs of other characters become one dash; leading and trailing dashes are then dropped.
// Non-ASCII letters and invalid bytes act as separators, so "Ünïcode" gives "n-code" and a name
// with no ASCII letters gives "". The result is cut to 50 characters. For 49 a's, then " b", then
// c's, the cut leaves the 49 a's plus a dash, and the trailing dash is dropped.
TEST(Slugify, Table) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"My Site", "my-site"},
      {"Ünïcode", "n-code"},
      {"a--b", "a--b"},
      {"--Hello__World!!", "hello-world"},
      {"ÄÖÜ", ""},
      {"日本", ""},
      {"...", ""},
      {"Blog2024", "blog2024"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},  // the Kelvin sign lower-cases to "k"
      {"bad\xFFname", "bad-name"},
      {std::string(60, 'a'), std::string(50, 'a')},
      {std::string(49, 'a') + " b" + std::string(10, 'c'), std::string(49, 'a')},
  };
  // The input is added to the failure message so that a failing row can be identified.
  for (auto& c : cases) EXPECT_EQ(slugify(c.name), c.want) << c.name;
}

// The rows pin down the order of the checks: WordPress files win over artisan, a top-level
// index.php keeps the folder itself over public/ but not over webroot/, dist/ is taken before
// build/, and nuxt is checked before vue. A JS build folder counts only when it holds index.html.
// next always keeps the project folder. An unreadable package.json still gives "node".
TEST(DetectKind, Table) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    // An empty docRoot means the site folder itself; the check below maps it to t.path.
    std::string kind, docRoot;                                // docRoot relative to the folder
  } cases[] = {
      {"wp-load only", {{"wp-load.php", ""}}, "wordpress", ""},
      {"wp-config beats artisan", {{"wp-config.php", ""}, {"artisan", ""}, {"public/index.php", ""}}, "wordpress", ""},
      {"laravel", {{"artisan", ""}, {"public/index.php", ""}}, "laravel", "public"},
      {"symfony", {{"bin/console", ""}, {"public/index.php", ""}}, "symfony", "public"},
      {"composer public", {{"composer.json", "{}"}, {"public/index.php", ""}}, "php", "public"},
      {"composer public with index.php", {{"composer.json", "{}"}, {"public/index.php", ""}, {"index.php", ""}}, "php", ""},
      {"composer web", {{"composer.json", "{}"}, {"web/index.php", ""}}, "php", "web"},
      {"webroot with index.php", {{"composer.json", "{}"}, {"webroot/index.php", ""}, {"index.php", ""}}, "php", "webroot"},
      {"plain php", {{"index.php", ""}}, "php", ""},
      {"artisan alone with package.json", {{"artisan", ""}, {"package.json", "{}"}}, "node", ""},
      {"react dev dep with build", {{"package.json", R"({"devDependencies":{"react":"18"}})"}, {"build/index.html", ""}},
       "react", "build"},
      {"dist before build", {{"package.json", R"({"dependencies":{"vue":"3"}})"}, {"dist/index.html", ""}, {"build/index.html", ""}},
       "vue", "dist"},
      {"build folder without index.html", {{"package.json", R"({"dependencies":{"vite":"5"}})"}, {"dist/app.js", ""}}, "vite", ""},
      {"next keeps its folder", {{"package.json", R"({"dependencies":{"next":"14","react":"18"}})"}, {"out/index.html", ""}},
       "next", ""},
      {"sveltekit", {{"package.json", R"({"devDependencies":{"@sveltejs/kit":"2"}})"}}, "svelte", ""},
      {"nuxt before vue", {{"package.json", R"({"dependencies":{"vue":"3","nuxt":"3"}})"}}, "nuxt", ""},
      {"invalid package.json", {{"package.json", "{nope"}, {"dist/index.html", ""}}, "node", ""},
      {"static htm", {{"index.htm", ""}}, "static", ""},
      {"empty", {}, "empty", ""},
  };
  for (auto& c : cases) {
    TempDir t;
    for (auto& [rel, text] : c.files) writeText(t.file(rel), text);
    KindInfo k = detectKind(t.path);
    EXPECT_EQ(k.kind, c.kind) << c.label;
    // The expected served folder is absolute: t.path for an empty docRoot, otherwise t.file of the
    // relative path.
    EXPECT_EQ(k.docRoot, c.docRoot.empty() ? t.path : t.file(c.docRoot)) << c.label;
  }
}

// A package.json that isn't a file counts as a malformed one: the site is a
// plain "node" project, and reading it neither blocks nor grows the panel.
// These are a user's panel's rules; under root no link is followed at all.
TEST(DetectKind, PackageJSONThatIsNoFile) {
  FactsGuard g;
  // Forces the rules for a user's panel. FactsGuard restores the host's real value afterwards.
  hostFacts().asRoot = [] { return false; };
  // The size cases insert spaces before this text's closing brace, so the JSON stays valid and
  // only its size changes. 50 << 20 is 52,428,800 spaces, which is refused, while 1,000,000 spaces
  // is still read, so the size cap lies between the two.
  const std::string react = R"({"scripts":{"dev":"vite"},"devDependencies":{"react":"18"}})";
  struct Case {
    const char* label;
    // make turns the package.json path into the case's kind of entry: a link, a FIFO, a folder or
    // a large file.
    std::function<void(const std::string& file)> make;
    // script is the first script name read back, or empty when nothing could be read.
    std::string kind, docRoot, script;
  } cases[] = {
      {"link to /dev/zero", [](const std::string& f) { symlink("/dev/zero", f.c_str()); }, "node", "", ""},
      {"FIFO", [](const std::string& f) { mkfifo(f.c_str(), 0644); }, "node", "", ""},
      {"folder", [](const std::string& f) { mkdirAll(f); }, "node", "", ""},
      {"50 MB file",
       [&](const std::string& f) { writeText(f, react.substr(0, react.size() - 1) + std::string(50 << 20, ' ') + "}"); },
       "node", "", ""},
      {"just under the cap",
       [&](const std::string& f) { writeText(f, react.substr(0, react.size() - 1) + std::string(1000000, ' ') + "}"); },
       "react", "build", "dev"},
      {"link to a regular file",
       [&](const std::string& f) {
         writeText(f + ".real", react);
         symlink((f + ".real").c_str(), f.c_str());
       },
       "react", "build", "dev"},
  };
  for (auto& c : cases) {
    TempDir t;
    // Every case has build/index.html, so only a readable react package.json moves docRoot to
    // "build". Unreadable ones fall back to "node" served from the folder itself.
    writeText(t.file("build/index.html"), "");
    c.make(t.file("package.json"));
    KindInfo k = detectKind(t.path);
    EXPECT_EQ(k.kind, c.kind) << c.label;
    EXPECT_EQ(k.docRoot, c.docRoot.empty() ? t.path : t.file(c.docRoot)) << c.label;
    // readPackageJSON must also treat an unreadable file as having no scripts, not only
    // detectKind.
    auto scripts = readPackageJSON(t.path).scripts;
    // scripts is a map, so begin() gives the first name in sorted order; the react text has only
    // "dev".
    EXPECT_EQ(scripts.empty() ? "" : scripts.begin()->first, c.script) << c.label;
  }
}

// Under root the sites belong to the worker account: what the panel reads in
// one for itself never comes through a link or from outside the site. A
// user's panel reads its own project as paths lead, links and all.
TEST(ReadProjectFile, UnderRootNothingInsideASiteIsFollowed) {
  FactsGuard g;
  const std::string pkg = R"({"dependencies":{"react":"18"}})";
  struct Case {
    const char* label;
    std::string rel;
    std::function<void(const std::string& site, const std::string& outside)> make;
    // The expected result of readProjectFile as a user's panel and under root. Links and ".." are
    // read only as a user. A FIFO and a file over kProjectFileBytes are refused in both modes.
    bool readsAsUser, readsAsRoot;
  } cases[] = {
      {"a plain file", "package.json", [&](auto& site, auto&) { writeText(site + "/package.json", pkg); }, true, true},
      {"a link at the last part", "package.json",
       [](auto& site, auto& outside) { symlink((outside + "/package.json").c_str(), (site + "/package.json").c_str()); },
       true, false},
      {"a link at a middle part", "conf/package.json",
       [](auto& site, auto& outside) { symlink(outside.c_str(), (site + "/conf").c_str()); }, true, false},
      {"'..' parts", "../outside/package.json", [](auto&, auto&) {}, true, false},
      {"a FIFO", "package.json", [](auto& site, auto&) { mkfifo((site + "/package.json").c_str(), 0644); }, false,
       false},
      {"a file over the cap", "package.json",
       [](auto& site, auto&) { writeText(site + "/package.json", std::string(kProjectFileBytes + 1, ' ')); }, false,
       false},
  };
  // Each mode gets a fresh TempDir, so links planted for one run never carry over to the other.
  for (auto& c : cases) {
    for (bool root : {false, true}) {
      TempDir t;
      std::string site = t.file("site"), outside = t.file("outside");
      mkdirAll(site);
      // The outside copy has the same text as pkg, so a read that escapes the site is told apart
      // from a plain read only by the return value.
      writeText(outside + "/package.json", pkg);
      chmod(outside.c_str(), 0700);
      c.make(site, outside);
      hostFacts().asRoot = [root] { return root; };
      std::string text;
      bool read = readProjectFile(site, c.rel, text);
      std::string label = std::string(c.label) + (root ? " (root)" : " (user)");
      EXPECT_EQ(read, root ? c.readsAsRoot : c.readsAsUser) << label;
      // A failed read must leave text empty. A successful one must return pkg exactly.
      EXPECT_EQ(text, read ? pkg : "") << label;
    }
  }
}

// Links the worker account plants in its site lead neither the kind nor the
// served folder out of the site under root. The site's own folder may be a
// link: it stands in htdocs/, which only root can change.
TEST(DetectKind, UnderRootLinksInsideTheSiteCountAsMissing) {
  FactsGuard g;
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    // Each link is made at the given path inside the site and points at outside/<target>.
    std::vector<std::pair<std::string, std::string>> links;  // path in the site, target outside
    // Under root the linked part counts as missing. For "dist leads outside", a user's panel
    // serves dist/, while under root the kind stays vite, since package.json is a real file, and
    // the site folder itself is served.
    std::string userKind, userDocRoot, rootKind, rootDocRoot;
  } cases[] = {
      {"public leads outside", {{"artisan", ""}}, {{"public", "pub"}}, "laravel", "public", "empty", ""},
      {"package.json leads outside", {{"build/index.html", ""}}, {{"package.json", "react.json"}}, "react", "build",
       "empty", ""},
      {"dist leads outside", {{"package.json", R"({"dependencies":{"vite":"5"}})"}}, {{"dist", "built"}}, "vite",
       "dist", "vite", ""},
      {"an index.html in build leads outside",
       {{"package.json", R"({"dependencies":{"vue":"3"}})"}, {"build/app.js", ""}},
       {{"build/index.html", "built/index.html"}}, "vue", "build", "vue", ""},
      {"wp-config.php leads outside", {}, {{"wp-config.php", "pub/index.php"}}, "wordpress", "", "empty", ""},
  };
  for (auto& c : cases) {
    for (bool root : {false, true}) {
      TempDir t;
      std::string site = t.file("site");
      mkdirAll(site);
      // These are the outside targets the cases can link to: a PHP index, a built index.html and a
      // react package.json.
      writeText(t.file("outside/pub/index.php"), "");
      writeText(t.file("outside/built/index.html"), "");
      writeText(t.file("outside/react.json"), R"({"devDependencies":{"react":"18"}})");
      chmod(t.file("outside").c_str(), 0700);
      for (auto& [rel, text] : c.files) writeText(site + "/" + rel, text);
      for (auto& [rel, target] : c.links) {
        // The parent folders are made first so that a nested link such as build/index.html can be
        // placed.
        mkdirAll(dirName(site + "/" + rel));
        // ASSERT ends the test if a link can't be made, because every later check depends on it.
        ASSERT_EQ(symlink(t.file("outside/" + target).c_str(), (site + "/" + rel).c_str()), 0) << c.label;
      }
      hostFacts().asRoot = [root] { return root; };
      KindInfo k = detectKind(site);
      std::string label = std::string(c.label) + (root ? " (root)" : " (user)");
      const std::string& docRoot = root ? c.rootDocRoot : c.userDocRoot;
      EXPECT_EQ(k.kind, root ? c.rootKind : c.userKind) << label;
      EXPECT_EQ(k.docRoot, docRoot.empty() ? site : site + "/" + docRoot) << label;
    }
  }

  // Under root, the site folder itself may be a link. It is still followed, and docRoot keeps the
  // linked path rather than the resolved one.
  hostFacts().asRoot = [] { return true; };
  TempDir t;
  writeText(t.file("project/public/index.php"), "");
  writeText(t.file("project/artisan"), "");
  ASSERT_EQ(symlink(t.file("project").c_str(), t.file("linked").c_str()), 0);
  KindInfo k = detectKind(t.file("linked"));
  EXPECT_EQ(k.kind, "laravel");
  EXPECT_EQ(k.docRoot, t.file("linked/public"));
}

// npm's choice between install and ci, and whether a project's packages are
// in place, look inside the site the same way.
TEST(ProjectHas, UnderRootALinkToAFolderOrFileOutsideIsMissing) {
  FactsGuard g;
  TempDir t;
  std::string site = t.file("site");
  mkdirAll(t.file("outside/modules"));
  writeText(t.file("outside/lock.json"), "{}");
  mkdirAll(site);
  // node_modules and package-lock.json are links to a folder and a file outside the site.
  ASSERT_EQ(symlink(t.file("outside/modules").c_str(), (site + "/node_modules").c_str()), 0);
  ASSERT_EQ(symlink(t.file("outside/lock.json").c_str(), (site + "/package-lock.json").c_str()), 0);
  for (bool root : {false, true}) {
    hostFacts().asRoot = [root] { return root; };
    // A user's panel follows both links and counts them as present. Under root both count as
    // missing.
    EXPECT_EQ(projectHasFolder(site, "node_modules"), !root) << root;
    EXPECT_EQ(projectHasFile(site, "package-lock.json"), !root) << root;
    // A file never counts as a folder, in either mode.
    EXPECT_FALSE(projectHasFolder(site, "package-lock.json")) << root;
  }
  // Real entries under root are found, so the root rule turns away only links, not every entry.
  hostFacts().asRoot = [] { return true; };
  mkdirAll(site + "/real/node_modules");
  writeText(site + "/real/package-lock.json", "{}");
  EXPECT_TRUE(projectHasFolder(site + "/real", "node_modules"));
  EXPECT_TRUE(projectHasFile(site + "/real", "package-lock.json"));
}

// Only string values are kept. "bad":1 is dropped from scripts, and the array form of dependencies
// leaves dependencies empty. has() therefore sees vite but not react, which appears only inside
// the dropped array.
TEST(ReadPackageJSON, KeepsStringMembersOnly) {
  TempDir t;
  writeText(t.file("package.json"),
            R"({"name":"x","scripts":{"dev":"vite","bad":1},"dependencies":["react"],"devDependencies":{"vite":"5"}})");
  PackageJSON p = readPackageJSON(t.path);
  EXPECT_EQ(p.scripts, (std::map<std::string, std::string>{{"dev", "vite"}}));
  EXPECT_TRUE(p.dependencies.empty());
  EXPECT_TRUE(p.has("vite"));
  EXPECT_FALSE(p.has("react"));
}

TEST(SiteList, FoldersBecomeSortedSites) {
  SitesRoot r;
  r.put("My Site/index.php");
  r.put("my-site/index.html");  // same slug, later in byte order: not a site
  r.put("blog/wp-config.php");
  r.folder("Blog");             // "Blog" < "blog": Blog wins the slug
  // "wendlor" itself is left out while "Wendlor2" is listed. siteDir also rejects "wendlor" as a
  // name.
  r.folder("wendlor");
  r.folder("Wendlor2");
  // A hidden folder, a name whose slug is empty, and a plain file are all left out of the list.
  r.folder(".git");
  r.folder("日本");
  r.put("notes.txt");
  r.folder("apps");
  r.folder("Äc");  // sorted by the Unicode lower case: äb before äc
  r.folder("äb");
  // The expected order follows the lower-case forms, so "apps" comes before "Blog".
  auto list = sites(*r.a);
  EXPECT_EQ(names(list), (std::vector<std::string>{"apps", "Blog", "My Site", "Wendlor2", "äb", "Äc"}));
  const Site* s = find(list, "My Site");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Slug, "my-site");
  EXPECT_EQ(s->Dir, r.site("My Site"));
  EXPECT_EQ(s->DocRoot, r.site("My Site"));
  EXPECT_EQ(s->Kind, "php");
  EXPECT_EQ(s->Domain, "my-site.localhost");
  EXPECT_EQ(s->URL, "http://my-site.localhost:8080");
  EXPECT_EQ(s->HTTPSURL, "");  // no site certificate yet
  // No Nginx address is given in these settings.
  EXPECT_EQ(s->NginxURL, "");
  // "Blog" is empty because wp-config.php was written into "blog", the folder that lost the slug
  // to it.
  EXPECT_EQ(find(list, "Blog")->Kind, "empty");
}

TEST(SiteList, SymbolicLinksAreNotSites) {
  SitesRoot r;
  TempDir outside;
  writeText(outside.file("index.php"), "");
  r.folder("real");
  ASSERT_EQ(symlink(outside.path.c_str(), r.site("elsewhere").c_str()), 0);
  ASSERT_EQ(symlink(r.site("real").c_str(), r.site("again").c_str()), 0);
  EXPECT_EQ(names(sites(*r.a)), (std::vector<std::string>{"real"}));
  // The name check still reaches a linked folder: it is a folder of htdocs/.
  std::string err;
  EXPECT_EQ(siteDir(*r.a, "again", err), r.site("again"));
}

TEST(SiteList, AddressesFollowTheSettings) {
  FactsGuard g;
  hostFacts().lanIP = [] { return std::string("192.168.1.20"); };
  // Port 80 leaves the port out of the URL, and the "test" tld replaces ".localhost" in the
  // domain.
  SitesRoot r(R"({"apachePort": 80, "httpsPort": 4443, "allowLan": true, "tld": "test"})");
  r.put("My Site/index.html");
  // A certificate and key in config/ssl count as a site certificate, so HTTPSURL gets filled in.
  writeText(r.t.file("config/ssl/sites.crt"), "c");
  writeText(r.t.file("config/ssl/sites.key"), "k");
  auto list = sites(*r.a);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].URL, "http://my-site.test");
  EXPECT_EQ(list[0].HTTPSURL, "https://my-site.test:4443");
  // The LAN address uses the IP and the raw folder name as a path on the HTTP port, not the slug
  // host name.
  EXPECT_EQ(list[0].LanURL, "http://192.168.1.20/My Site/");

  // The settings are copied, changed and saved through the App, and the next sites() call reads
  // the new values.
  Settings s = r.a->S();
  s.HTTPS = false;
  s.HTTPSPort = 443;
  s.ApachePort = 8080;
  r.a->saveSettings(s);
  // An empty LAN IP leaves LanURL empty even though allowLan is still set.
  hostFacts().lanIP = [] { return std::string(); };
  list = sites(*r.a);
  EXPECT_EQ(list[0].HTTPSURL, "");
  EXPECT_EQ(list[0].LanURL, "");
}

// Only JS kinds get a Dev record. Built names the build folder when it holds index.html, and next
// gets "" even with out/index.html.
TEST(SiteList, JavaScriptSitesCarryDevAndBuilt) {
  SitesRoot r;
  r.put("shop/package.json", R"({"devDependencies":{"react":"18"}})");
  r.put("shop/build/index.html");
  r.put("docs/package.json", R"({"dependencies":{"next":"14"}})");
  r.put("docs/out/index.html");
  r.put("plain/index.php");
  auto list = sites(*r.a);
  const Site* shop = find(list, "shop");
  ASSERT_TRUE(shop && shop->Dev);
  EXPECT_EQ(shop->Built, "build");
  // A freshly listed site has no dev server running.
  EXPECT_FALSE(shop->Dev->Running);
  const Site* docs = find(list, "docs");
  ASSERT_TRUE(docs && docs->Dev);
  EXPECT_EQ(docs->Built, "");
  EXPECT_FALSE(find(list, "plain")->Dev);

  Json j = siteJson(*shop);
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  // The keys come in this fixed order. Fields that the shop site leaves empty, such as the HTTPS
  // and LAN addresses, are left out, and "built" appears because shop has a build folder.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "slug", "dir", "docRoot", "kind", "domain", "url", "dev", "built"}));
  std::string node = nodeVersion(*r.a);
  // "node" appears in dev only when the host reports a node version, so the expected text is built
  // from nodeVersion.
  std::string nodePart = node.empty() ? "" : R"("node":")" + node + "\",";
  EXPECT_EQ(j["dev"].dump(), R"({"running":false,)" + nodePart + R"("hasDeps":false})");
}

// A root without htdocs/ gives an empty list, not an error.
TEST(SiteList, MissingHtdocsGivesNoSites) {
  TempDir t;
  auto a = makeTestApp(t.path);
  EXPECT_TRUE(sites(*a).empty());
}

TEST(SiteDir, Table) {
  SitesRoot r;
  r.folder("blog");
  r.folder("wendlor");
  r.put("file.txt");
  struct Case {
    // An empty err marks a valid name.
    std::string name, err;
  } cases[] = {
      {"blog", ""},
      {"", "invalid site name"},
      {"../x", "invalid site name"},
      {"a/b", "invalid site name"},
      {"a\\b", "invalid site name"},
      {".git", "invalid site name"},
      {"wendlor", "invalid site name"},
      {"nope", "site \"nope\" not found"},
      {"file.txt", "site \"file.txt\" not found"},
      {"say \"hi\"", "site \"say \\\"hi\\\"\" not found"},
  };
  for (auto& c : cases) {
    std::string err;
    std::string dir = siteDir(*r.a, c.name, err);
    EXPECT_EQ(err, c.err) << c.name;
    // Any error leaves the returned folder empty.
    EXPECT_EQ(dir, c.err.empty() ? r.site(c.name) : "") << c.name;
  }
}

TEST(SiteMetaFile, StoresSortedEntriesAndRemovesEmptyOnes) {
  SitesRoot r;
  r.folder("b");
  // The fields are written in the order db, kind, created, and an empty db is left out of "b".
  setMeta(*r.a, "b", {"", "php", "2024-05-01"});
  setMeta(*r.a, "a", {"a_db", "wordpress", "2024-05-02"});  // no folder needed
  // Entries are sorted by name and indented with two spaces, with no newline at the end.
  EXPECT_EQ(readText(r.t.file("config/sites.json")),
            "{\n  \"a\": {\n    \"db\": \"a_db\",\n    \"kind\": \"wordpress\",\n    \"created\": \"2024-05-02\"\n  },\n"
            "  \"b\": {\n    \"kind\": \"php\",\n    \"created\": \"2024-05-01\"\n  }\n}");
  struct stat st{};
  ASSERT_EQ(stat(r.t.file("config/sites.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Only "b" has a folder, so the list holds one site, which carries b's created date. The record
  // for "a" adds no site.
  auto list = sites(*r.a);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Created, "2024-05-01");
  EXPECT_EQ(list[0].DB, "");

  setMeta(*r.a, "a", {"", "php", ""});  // replaces the whole record
  EXPECT_EQ(loadMeta(*r.a)["a"].DB, "");
  // An empty record deletes the entry. With both entries gone, the file is "{}".
  setMeta(*r.a, "a", {});
  setMeta(*r.a, "b", {});
  EXPECT_EQ(readText(r.t.file("config/sites.json")), "{}");
}

TEST(SiteMetaFile, DamagedFilesReadAsEmptyAndAreReplaced) {
  // Null, an array, broken JSON and an empty file all load as no entries, and the next setMeta
  // rewrites the whole file with only the new record.
  for (std::string text : {"null", "[1,2]", "{broken", ""}) {
    SitesRoot r;
    writeText(r.t.file("config/sites.json"), text);
    EXPECT_TRUE(loadMeta(*r.a).empty()) << text;
    // The empty db and kind are left out of the written record.
    setMeta(*r.a, "x", {"", "", "2024-01-01"});
    EXPECT_EQ(readText(r.t.file("config/sites.json")), "{\n  \"x\": {\n    \"created\": \"2024-01-01\"\n  }\n}")
        << text;
  }
  // A bad entry is dropped; the good ones stay.
  SitesRoot r;
  // "good" is read even though its key is spelled "DB". "bad" has a number for db, and "odd" is
  // not an object, so both are dropped.
  writeText(r.t.file("config/sites.json"), R"({"good":{"DB":"g"},"bad":{"db":5},"odd":"x"})");
  auto m = loadMeta(*r.a);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["good"].DB, "g");
}
