/*
 * Exercises the apache module's start in a temporary root. A failing configuration test stops the
 * start before any launch and leaves the old pid file and the written httpd.conf in place. A taken
 * HTTPS port gives exactly one warning and an HTTP-only start. A site added after the start makes
 * the site watcher restart Apache once. ApacheFixture builds the App from given settings, keeps
 * the apache module, and after each test stops it and kills whatever still runs from the root.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/files.h"
#include "servers/module.h"
#include "servers/pools.h"
#include "sites/sites.h"
#include "sites/watcher.h"
#include "tests/servers/web_test_util.h"
#include "tests/test_util.h"

namespace {

struct ApacheFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<App> a;
  Module* m = nullptr;

  // Must be called first in each test: it sets both a and m, which TearDown and lines() use.
  void use(const std::string& settings) {
    a = makeTestApp(dir.file("r"), settings);
    m = a->module("apache");
  }
  // Runs even when a test fails halfway, so a started server doesn't stay bound to its ports for
  // later tests.
  void TearDown() override {
    if (m && m->Running()) m->Stop();
    // Kills with SIGKILL every process that processesWith finds for the root path, catching
    // anything Stop left behind.
    for (int pid : processesWith(a->Root + "/")) kill(pid, SIGKILL);
  }
  // The whole log as one string, attached to failed assertions so the reason shows in the test
  // output.
  std::string lines() { return join(logLines(*a), "\n"); }
};

}  // namespace

TEST_F(ApacheFixture, FailedConfigTestLaunchesNothing) {
  use(settingsWithPorts(R"(, "https": false)"));
  // An unknown directive in the custom file makes Apache's configuration test fail.
  writeText(a->path("config/httpd-custom.conf"), "NoSuchDirective on\n");
  // A pid file already there; the check below shows that a failed start leaves it untouched.
  writeText(a->path("logs/httpd.pid"), "12345\n");
  EXPECT_FALSE(m->Start());
  auto log = logLines(*a);
  // The failure header must be followed by at least one more "apache error" line carrying the
  // tool's output, checked through at[1].
  auto at = std::find(log.begin(), log.end(), "apache error Apache's configuration test failed:");
  ASSERT_NE(at, log.end()) << lines();
  ASSERT_NE(at + 1, log.end());
  EXPECT_TRUE(startsWith(at[1], "apache error ")) << at[1];
  EXPECT_TRUE(contains(lines(), "NoSuchDirective")) << lines();
  EXPECT_FALSE(contains(lines(), "Starting Apache"));
  EXPECT_EQ(readText(a->path("logs/httpd.pid")), "12345\n");
  EXPECT_FALSE(m->Running());
  // The configuration written for the failed start stays for the user to read.
  EXPECT_TRUE(fileExists(a->path("config/httpd.conf")));
}

TEST_F(ApacheFixture, HTTPSPortTakenStartsOnHTTPOnly) {
  // Holds the port busy for the whole test, so HTTPS can't bind to it.
  PortHolder held;
  use(settingsWithPorts(sprintf_(R"(, "https": true, "httpsPort": %d)", held.port)));
  // Read before the start, because the "running" line must name this HTTP port.
  int http = a->S().ApachePort;
  ASSERT_TRUE(m->Start()) << lines();
  std::vector<std::string> warnings;
  for (auto& l : logLines(*a))
    if (startsWith(l, "apache warn")) warnings.push_back(l);
  ASSERT_EQ(warnings.size(), 1u) << lines();
  // The warning names the port and its owner, then says the start goes on without HTTPS.
  EXPECT_TRUE(startsWith(warnings[0], sprintf_("apache warn Port %d is already in use by ", held.port))) << warnings[0];
  EXPECT_TRUE(endsWith(warnings[0], ". Starting without HTTPS.")) << warnings[0];
  auto log = logLines(*a);
  EXPECT_NE(std::find(log.begin(), log.end(), sprintf_("apache ok Apache is running: http://localhost:%d/", http)),
            log.end())
      << lines();
  // Without HTTPS, the written configuration has no SSLEngine line.
  EXPECT_FALSE(contains(readText(a->path("config/httpd.conf")), "SSLEngine"));
  ASSERT_TRUE(m->Stop());
  EXPECT_FALSE(m->Running());
}

// A site that appears while Apache starts, before the watcher's first look,
// is in the watcher's signature but not in Apache's configuration: the next
// pass restarts Apache once, and the pass after leaves it alone.
TEST_F(ApacheFixture, WatcherRestartsAnApacheStartedWithOlderSites) {
  use(settingsWithPorts(R"(, "https": false)"));
  ASSERT_TRUE(m->Start()) << lines();
  writeText(a->path("htdocs/late/index.php"), "<?php echo 'late';\n");
  SiteWatcher w(*a);
  // The site was written after the start, so the watcher's first signature already holds it while
  // Apache's configuration doesn't.
  ASSERT_NE(apacheSites(*a), sitesSignature(*a));

  // Counts reload lines over the whole log, so the count is 1 after the first pass and must still
  // be 1 after the second.
  auto restarts = [&] {
    auto log = logLines(*a);
    return std::count(log.begin(), log.end(), "apache info Your sites changed. Reloading Apache…");
  };
  // The pass returns false both times; only the log shows whether it restarted Apache.
  EXPECT_FALSE(w.pass());
  EXPECT_EQ(restarts(), 1) << lines();
  EXPECT_TRUE(m->Running()) << lines();
  EXPECT_EQ(apacheSites(*a), sitesSignature(*a));
  EXPECT_TRUE(contains(readText(a->path("config/httpd.conf")), "late.localhost"));
  EXPECT_FALSE(w.pass());
  EXPECT_EQ(restarts(), 1) << lines();
}
