/*
 * Exercises the Nginx module against a real nginx binary. Each test builds an app in a temporary
 * root, starts or reloads Nginx, and checks three things: the log lines, the files written under
 * the root, and live HTTP answers. use() swaps in new settings and rebinds the module pointer and
 * HTTP port, so a test may call it again partway through. TearDown stops Nginx if it is running,
 * stops the PHP pools, and kills every process processesWith finds for the root path. Log lines
 * are compared as whole "source level message" strings.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/files.h"
#include "servers/launcher.h"
#include "servers/module.h"
#include "servers/nginx.h"
#include "servers/pools.h"
#include "servers/servers.h"
#include "tests/servers/web_test_util.h"
#include "tests/test_util.h"

namespace {

struct NginxFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<App> a;
  Module* m = nullptr;
  int http = 0;

  // HTTPS is off here, so HTTP is the only port Nginx binds. The extra text starts with a comma
  // because it is spliced in after the other settings fields.
  void SetUp() override { use(settingsWithPorts(R"(, "https": false)")); }
  // Replaces the whole app, so the module pointer and port must be read again. The old module is
  // not stopped here, which is why BusyPortsAndHTTPSWarning stops Nginx before calling use() a
  // second time.
  void use(const std::string& settings) {
    a = makeTestApp(dir.file("r"), settings);
    m = a->module("nginx");
    http = a->S().NginxPort;
  }
  void TearDown() override {
    // Checked first so that a test which already stopped Nginx, or never started it, doesn't stop
    // it twice.
    if (m->Running()) m->Stop();
    stopPools(*a);
    // SIGKILL clears anything the orderly stops left behind under the root, such as a master whose
    // pid file a test removed.
    for (int pid : processesWith(a->Root + "/")) kill(pid, SIGKILL);
  }
  std::string get(int port, const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get(path);
    // Folds status and body into one string, for example "200 reloaded", so one comparison checks
    // both. A failed connection yields "no answer" instead of touching a null result.
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }
  // Exact match against each logged line. loggedPrefix below handles messages whose tail varies,
  // such as the process holding a port.
  bool logged(const std::string& line) {
    for (auto& l : logLines(*a))
      if (l == line) return true;
    return false;
  }
  bool loggedPrefix(const std::string& prefix) {
    for (auto& l : logLines(*a))
      if (startsWith(l, prefix)) return true;
    return false;
  }
};

}  // namespace

TEST_F(NginxFixture, ArgumentsCarryPrefixConfigAndErrorLog) {
  // The prefix path ends with a slash and is followed by the generated config. The -e error-log
  // pair is expected only for versions nginxTakesErrorLogFlag accepts.
  std::vector<std::string> want = {"-p", a->path("tmp/nginx") + "/", "-c", a->path("config/nginx.conf")};
  if (nginxTakesErrorLogFlag(m->version())) {
    want.push_back("-e");
    want.push_back(a->path("logs/nginx_error.log"));
  }
  EXPECT_EQ(nginxArgs(*m), want);
}

TEST_F(NginxFixture, ReloadOnlyTouchesARunningNginx) {
  // A reload while Nginx is stopped must log nothing and must not even generate nginx.conf.
  reloadNginx(*a, "Your sites changed.");
  EXPECT_TRUE(logLines(*a).empty());
  EXPECT_FALSE(pathExists(a->path("config/nginx.conf")));

  // Streams the log into the failure message, so a failed start shows its reason.
  ASSERT_TRUE(m->Start()) << join(logLines(*a), "\n");
  EXPECT_TRUE(logged(sprintf_("nginx info Starting Nginx on port %d…", http)));
  EXPECT_TRUE(logged(sprintf_("nginx ok Nginx is running: http://localhost:%d", http)));
  // Start must create the prefix tree: logs plus one directory for each temp path.
  for (const char* d : {"logs", "temp", "body", "proxy", "fastcgi", "uwsgi", "scgi"})
    EXPECT_TRUE(dirExists(a->path(std::string("tmp/nginx/") + d))) << d;
  // A PHP page served through Nginx reports the FastCGI SAPI, which shows requests reach the
  // pool's workers.
  EXPECT_TRUE(contains(get(http, "/wendlor/phpinfo.php"), "cgi-fcgi"));

  // The user's file gains a server: only a reload makes Nginx listen there.
  int extra = freeTestPort();
  writeText(a->path("config/nginx-custom.conf"),
            sprintf_("server { listen 127.0.0.1:%d; location / { return 200 'reloaded'; } }\n", extra));
  // Cleared so the reload's output can be compared whole: exactly one info line.
  a->clearLog();
  reloadNginx(*a, "Your sites changed.");
  EXPECT_EQ(logLines(*a), std::vector<std::string>{"nginx info Your sites changed. Reloading Nginx…"});
  // Polls, because the reload returns before nginx's workers pick up the new config.
  EXPECT_TRUE(waitUntil([&] { return get(extra, "/") == "200 reloaded"; }));

  // A configuration that fails the test leaves the running Nginx as it was.
  writeText(a->path("config/nginx-custom.conf"), "server { no_such_directive on; }\n");
  a->clearLog();
  reloadNginx(*a, "Your sites changed.");
  auto lines = logLines(*a);
  // The first line is not checked. The second is the failure heading followed by nginx's own
  // output, which names the bad directive.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(startsWith(lines[1], "nginx error Nginx's configuration test failed:\n")) << lines[1];
  EXPECT_TRUE(contains(lines[1], "no_such_directive")) << lines[1];
  EXPECT_TRUE(m->Running());
  // The previous server block still answers, so the failed test signalled nothing.
  EXPECT_EQ(get(extra, "/"), "200 reloaded");

  // Stopping Nginx with no Apache running ends the pool too. (Nginx's quit
  // signal reads the configuration, so it is made valid again first.)
  writeText(a->path("config/nginx-custom.conf"), "");
  ASSERT_TRUE(m->Stop());
  // No PHP worker started with the pool's php.ini survives, and no pool port stays reserved.
  EXPECT_TRUE(processesWith(a->path("config/fcgi/php.ini")).empty());
  EXPECT_TRUE(usedPoolPorts().empty());
}

TEST_F(NginxFixture, ReloadThatCantSignalRestarts) {
  ASSERT_TRUE(m->Start()) << join(logLines(*a), "\n");
  // Without its pid file the running master can't be signalled.
  unlink(a->path("logs/nginx.pid").c_str());
  a->clearLog();
  reloadNginx(*a, "Your sites changed.");
  auto lines = logLines(*a);
  // At least two lines, because the restart adds stop and start lines after the warning.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "nginx info Your sites changed. Reloading Nginx…");
  EXPECT_TRUE(startsWith(lines[1], "nginx warn Reload failed, restarting: ")) << lines[1];
  // The warning quotes the signalling error, which names the missing pid file.
  EXPECT_TRUE(contains(lines[1], "nginx.pid")) << lines[1];
  EXPECT_TRUE(logged("nginx ok Nginx stopped.")) << join(lines, "\n");
  EXPECT_TRUE(logged(sprintf_("nginx ok Nginx is running: http://localhost:%d", http))) << join(lines, "\n");
  EXPECT_TRUE(m->Running());
  EXPECT_TRUE(contains(get(http, "/wendlor/phpinfo.php"), "cgi-fcgi"));
}

TEST_F(NginxFixture, FailedConfigTestStopsThePoolAndLaunchesNothing) {
  writeText(a->path("config/nginx-custom.conf"), "server { no_such_directive on; }\n");
  // A stale pid file holding an arbitrary pid must come through the failed start unchanged.
  writeText(a->path("logs/nginx.pid"), "12345\n");
  EXPECT_FALSE(m->Start());
  auto lines = logLines(*a);
  // The pool was started first (its PHP info line is logged) and stopped again, as the last two
  // checks show.
  EXPECT_TRUE(loggedPrefix("php info PHP ")) << join(lines, "\n");
  EXPECT_TRUE(logged("nginx error Nginx's configuration test failed:")) << join(lines, "\n");
  EXPECT_FALSE(loggedPrefix("nginx info Starting Nginx"));
  EXPECT_EQ(readText(a->path("logs/nginx.pid")), "12345\n");
  EXPECT_FALSE(m->Running());
  EXPECT_TRUE(processesWith(a->path("config/fcgi/php.ini")).empty());
  EXPECT_TRUE(usedPoolPorts().empty());
}

TEST_F(NginxFixture, UnwritableConfigEndsTheStartWithoutAPool) {
  // A directory at nginx.conf's path makes the config write fail. The child entry keeps that
  // directory non-empty.
  mkdirAll(a->path("config/nginx.conf/blocker"));
  EXPECT_FALSE(m->Start());
  EXPECT_TRUE(loggedPrefix("nginx error Couldn't write the Nginx config: ")) << join(logLines(*a), "\n");
  EXPECT_TRUE(processesWith(a->path("config/fcgi/php.ini")).empty());
  EXPECT_TRUE(usedPoolPorts().empty());
}

TEST_F(NginxFixture, BusyPortsAndHTTPSWarning) {
  // PortHolder keeps a port busy for as long as it lives. Here that port is given to HTTPS.
  PortHolder held;
  use(settingsWithPorts(sprintf_(R"(, "https": true, "nginxHttpsPort": %d)", held.port)));
  ASSERT_TRUE(m->Start()) << join(logLines(*a), "\n");
  std::vector<std::string> warnings;
  for (auto& l : logLines(*a))
    if (startsWith(l, "nginx warn")) warnings.push_back(l);
  // Exactly one warning: a busy HTTPS port only downgrades the start, and the generated config
  // then has no ssl listener.
  ASSERT_EQ(warnings.size(), 1u) << join(logLines(*a), "\n");
  EXPECT_TRUE(startsWith(warnings[0], sprintf_("nginx warn Port %d is already in use by ", held.port))) << warnings[0];
  EXPECT_TRUE(endsWith(warnings[0], ". Starting without HTTPS.")) << warnings[0];
  EXPECT_TRUE(logged(sprintf_("nginx ok Nginx is running: http://localhost:%d", http)));
  EXPECT_FALSE(contains(readText(a->path("config/nginx.conf")), " ssl"));
  ASSERT_TRUE(m->Stop());

  // The HTTP port taken: the start fails with the port check's message.
  PortHolder httpHeld;
  use(settingsWithPorts(sprintf_(R"(, "https": false, "nginxPort": %d)", httpHeld.port)));
  // Unlike the HTTPS port, a busy HTTP port fails the start, and it is logged as an error rather
  // than a warning.
  EXPECT_FALSE(m->Start());
  EXPECT_TRUE(loggedPrefix(sprintf_("nginx error Port %d is already in use by ", httpHeld.port)))
      << join(logLines(*a), "\n");
}
