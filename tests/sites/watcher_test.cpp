/*
 * Checks how sites are reduced to a signature and how SiteWatcher acts on it. signatureOf joins
 * each site's domain, document root and dev port into one string. SiteWatcher::pass builds the
 * current signature, compares it with the one it last saw, and calls its apply hook only when they
 * differ. watchSites runs those passes in a loop that has to stop as soon as the App is asked to
 * quit.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "sites/sites.h"
#include "sites/watcher.h"
#include "sites/vhosts.h"
#include "tests/test_util.h"

TEST(SiteSignature, NamesDomainDocRootAndDevPort) {
  Site php;
  php.Domain = "blog.localhost";
  php.DocRoot = "/w/htdocs/blog";
  Site js;
  js.Domain = "app.localhost";
  js.DocRoot = "/w/htdocs/app";
  js.Dev = std::make_shared<DevInfo>();
  js.Dev->Port = 5201;  // a record that has ended counts as not running
  // The PHP site has no Dev record, and the JS site's record is not Running, so both end in |0 and
  // are joined by the same | separator.
  EXPECT_EQ(signatureOf({php, js}), "blog.localhost=/w/htdocs/blog|0|app.localhost=/w/htdocs/app|0");
  js.Dev->Running = true;
  EXPECT_EQ(signatureOf({php, js}), "blog.localhost=/w/htdocs/blog|0|app.localhost=/w/htdocs/app|5201");
  EXPECT_EQ(signatureOf({}), "");
}

TEST(SiteWatcher, NoticesChangesThatMatterToTheWebServers) {
  TempDir t;
  writeText(t.file("htdocs/blog/index.php"), "");
  auto a = makeTestApp(t.path);
  int applied = 0;
  SiteWatcher w(*a);
  // Replacing apply lets the test count reloads instead of touching real servers; each true pass
  // should add exactly one.
  w.apply = [&applied](App&) { applied++; };

  struct Step {
    const char* label;
    std::function<void()> act;
    bool changed;
  } steps[] = {
      {"nothing", [] {}, false},
      {"a file inside a site", [&] { writeText(t.file("htdocs/blog/about.php"), ""); }, false},
      {"a file in htdocs", [&] { writeText(t.file("htdocs/readme.txt"), ""); }, false},
      {"a folder added", [&] { mkdirAll(t.file("htdocs/shop")); }, true},
      {"the same again", [] {}, false},
      {"a kind that serves another folder",
       [&] {
         writeText(t.file("htdocs/shop/artisan"), "");
         writeText(t.file("htdocs/shop/public/index.php"), "");
       },
       true},
      {"a build appears",
       [&] {
         writeText(t.file("htdocs/spa/package.json"), R"({"dependencies":{"vue":"3"}})");
         writeText(t.file("htdocs/spa/dist/index.html"), "");
       },
       true},
      {"another tld",
       [&] {
         Settings s = a->S();
         s.TLD = "test";
         a->saveSettings(s);
       },
       true},
      {"another port", [&] {
         Settings s = a->S();
         s.ApachePort = 18080;
         a->saveSettings(s);
       },
       false},
      {"a folder removed", [&] { rename(t.file("htdocs/shop").c_str(), t.file("htdocs/.shop").c_str()); }, true},
  };
  // The step list runs in order against the same folder and settings, so each step's expectation
  // depends on the steps before it.
  int want = 0;
  for (auto& s : steps) {
    s.act();
    // Only changes to the domain, document root or dev port flip the result. That is why a new
    // file, or the Apache port, leaves it false, while a dot-prefixed rename hides the shop folder
    // and counts as a removal.
    EXPECT_EQ(w.pass(), s.changed) << s.label;
    if (s.changed) want++;
    EXPECT_EQ(applied, want) << s.label;
  }
}

TEST(SiteWatcher, ChangeWithApacheStoppedOnlyReloadsNginx) {
  TempDir t;
  auto a = makeTestApp(t.path);
  SiteWatcher w(*a);
  mkdirAll(t.file("htdocs/blog"));
  // With Apache stopped, the change is still reported, and the logs below must show no Apache
  // reload.
  EXPECT_TRUE(w.pass());
  for (auto& e : a->logsSince(0)) EXPECT_FALSE(contains(e.Msg, "Reloading Apache")) << e.Msg;
  // The signature from the first pass is kept, so an unchanged tree now reads as no change.
  EXPECT_FALSE(w.pass());
}

TEST(SiteWatcher, EndsWhenThePanelQuits) {
  TempDir t;
  auto a = makeTestApp(t.path);
  // watchSites blocks, so it runs on its own thread while this thread asks the App to quit.
  std::thread loop([&a] { watchSites(*a); });
  a->requestQuit();
  loop.join();  // returns at once instead of after the 3-second wait
  SUCCEED();
}
