#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "sharing/share_registry.h"
#include "sharing/sharing.h"
#include "sharing/tunnel_share.h"
#include "sites/sites.h"
#include "tests/test_util.h"

namespace {

// A stand-in tunnel client: a shell script that prints the given lines and
// then does what `end` says ("exec sleep 30" stays running, "exit 1" ends).
std::string fakeClient(const TempDir& d, const std::string& body) {
  std::string path = d.file("tools/frpc");
  writeText(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
  writeText(d.file("config/tunnels/blog.toml"), "");
  return path;
}

// A start of its own for a test that runs a client directly.
ShareStartPtr newStart() { return std::make_shared<ShareStart>(); }

SharePtr newShare() {
  auto sh = std::make_shared<Share>();
  sh->server = "wendlor";
  sh->serverName = "tunnel.example";
  sh->tunnel = "blog";
  return sh;
}

std::string logText(App& a) {
  std::string out;
  for (auto& e : a.logsSince(0)) out += e.Level + " " + e.Msg + "\n";
  return out;
}

const char* kPrefix = "2026-01-02 10:00:00.123 [E] [client/service.go:295] [abc123] ";

}  // namespace

TEST(TunnelRun, LiveShareLogsReconnectsAndStopsQuietly) {
  TempDir d;
  auto a = makeTestApp(d.path);
  std::string prog = fakeClient(d,
                                "echo '2026-01-02 10:00:00.1 [I] [proxy/x.go:1] [blog] start proxy success'\n"
                                "sleep 0.5\n"
                                "echo '2026-01-02 10:00:01.1 [W] [client/y.go:2] [E] connect to server error: eof, try to reconnect'\n"
                                "echo '2026-01-02 10:00:02.1 [I] [proxy/x.go:1] [blog] start proxy success'\n"
                                "exec sleep 30");
  auto sh = newShare();
  auto [line, ok] = runTunnelClient(*a, "blog", prog, d.file("config/tunnels/blog.toml"), sh, newStart());
  EXPECT_TRUE(ok);
  EXPECT_EQ(line, "");
  // Connecting: in the registry, but no link, server or host name yet.
  EXPECT_EQ(shareOf("blog"), sh);
  EXPECT_EQ(shareURL("blog"), "");
  EXPECT_EQ(shareVia("blog"), "");
  EXPECT_TRUE(shareHosts("blog").empty());

  // Apache isn't running: it is not started, both lines are still logged.
  shareReady(*a, "blog", sh, "https://blog.tunnel.example", "Sharing blog at https://blog.tunnel.example.");
  EXPECT_EQ(shareURL("blog"), "https://blog.tunnel.example");
  EXPECT_EQ(shareVia("blog"), "wendlor:tunnel.example");
  EXPECT_EQ(shareHosts("blog"), std::vector<std::string>{"blog.tunnel.example"});
  mkdirAll(d.file("htdocs/blog"));
  Site listed;
  ASSERT_EQ(siteByName(*a, "blog", listed), "");
  EXPECT_EQ(listed.Share, "https://blog.tunnel.example");
  EXPECT_EQ(listed.ShareVia, "wendlor:tunnel.example");
  EXPECT_TRUE(waitUntil([&] { return contains(logText(*a), "connected again"); }));
  std::string log = logText(*a);
  EXPECT_TRUE(contains(log, "info Connecting blog to its link (Apache reloads once)…\nok Sharing blog at"));
  EXPECT_TRUE(contains(log, "warn The link for blog lost its connection; reconnecting…\n"));
  EXPECT_TRUE(contains(log, "ok The link for blog is connected again.\n"));

  pid_t pid = sh->pid;
  stopShare(*a, "blog");
  EXPECT_EQ(shareOf("blog"), nullptr);
  EXPECT_TRUE(waitUntil([&] { return kill(pid, 0) != 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(contains(logText(*a), "The tunnel client for blog stopped"));
}

TEST(TunnelRun, ClientThatDiesAfterGoingLiveIsReported) {
  TempDir d;
  auto a = makeTestApp(d.path);
  std::string prog = fakeClient(d, "echo 'x [I] [a] start proxy success'\nsleep 0.3\nexit 1");
  auto sh = newShare();
  EXPECT_TRUE(runTunnelClient(*a, "blog", prog, d.file("config/tunnels/blog.toml"), sh, newStart()).second);
  EXPECT_TRUE(waitUntil([&] { return shareOf("blog") == nullptr; }));
  EXPECT_TRUE(waitUntil([&] {
    return contains(logText(*a),
                    "warn The tunnel client for blog stopped; the link no longer works. Share again to reconnect.");
  }));
}

TEST(TunnelRun, OutcomesBeforeSuccess) {
  struct Case {
    const char* what;
    std::string script;
    std::string wantLine;
  } cases[] = {
      {"last error line without its prefix",
       "echo '" + std::string(kPrefix) + "login to the server failed: first'\n" + "echo 'noise'\n" + "echo '" +
           kPrefix + "login to the server failed: unknown or removed tunnel key. With loginFailExit enabled'\nexit 1",
       "login to the server failed: unknown or removed tunnel key. With loginFailExit enabled"},
      {"start error in any case", "echo 'Start Error: bad config'\nexit 1", "Start Error: bad config"},
      {"no error line", "echo 'just talking'\nexit 0", "the tunnel client stopped"},
  };
  for (auto& c : cases) {
    TempDir d;
    auto a = makeTestApp(d.path);
    std::string prog = fakeClient(d, c.script);
    auto sh = newShare();
    auto [line, ok] = runTunnelClient(*a, "blog", prog, d.file("config/tunnels/blog.toml"), sh, newStart());
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(line, c.wantLine) << c.what;
    EXPECT_TRUE(waitUntil([&] { return shareOf("blog") == nullptr; })) << c.what;
    EXPECT_FALSE(contains(logText(*a), "The tunnel client for")) << c.what;
  }
}

TEST(TunnelRun, ProgramThatCannotStart) {
  TempDir d;
  auto a = makeTestApp(d.path);
  writeText(d.file("config/tunnels/blog.toml"), "");
  auto [line, ok] = runTunnelClient(*a, "blog", d.file("tools/missing"), d.file("config/tunnels/blog.toml"), newShare(),
                                     newStart());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(line, "no such file or directory")) << line;
  EXPECT_EQ(shareOf("blog"), nullptr);
}

TEST(TunnelRun, StopAllKillsEveryClient) {
  TempDir d;
  auto a = makeTestApp(d.path);
  stopAllShares(*a);  // none: returns at once
  std::string prog = fakeClient(d, "echo 'start proxy success'\nexec sleep 30");
  std::vector<pid_t> pids;
  for (const char* site : {"one", "two"}) {
    auto sh = newShare();
    ASSERT_TRUE(runTunnelClient(*a, site, prog, d.file("config/tunnels/blog.toml"), sh, newStart()).second);
    pids.push_back(sh->pid);
  }
  stopAllShares(*a);
  EXPECT_EQ(shareOf("one"), nullptr);
  EXPECT_EQ(shareOf("two"), nullptr);
  for (pid_t p : pids) EXPECT_TRUE(waitUntil([&] { return kill(p, 0) != 0; }));
}

TEST(TunnelRun, OneStartPerSiteAtATime) {
  TempDir d;
  auto a = makeTestApp(d.path);
  ShareStartPtr first = claimShareStart(*a, "blog");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(claimShareStart(*a, "blog"), nullptr);
  ShareStartPtr other = claimShareStart(*a, "shop");
  EXPECT_NE(other, nullptr);
  releaseShareStart("shop", other);
  releaseShareStart("blog", first);
  ShareStartPtr again = claimShareStart(*a, "blog");
  EXPECT_NE(again, nullptr);
  releaseShareStart("blog", again);
  // A closing panel begins no start: its last stop of every share has run.
  a->requestQuit();
  EXPECT_EQ(claimShareStart(*a, "blog"), nullptr);
}

TEST(TunnelRun, StopCancelsAStartInProgress) {
  struct Case {
    const char* what;
    std::function<void(App&)> stop;
  } cases[] = {
      {"stop of the site", [](App& a) { stopShare(a, "blog"); }},
      {"stop of every share", [](App& a) { stopAllShares(a); }},
  };
  for (auto& c : cases) {
    TempDir d;
    auto a = makeTestApp(d.path);
    std::string prog = fakeClient(d, "touch '" + d.file("ran") + "'\necho 'start proxy success'\nexec sleep 30");
    ShareStartPtr start = claimShareStart(*a, "blog");
    ASSERT_NE(start, nullptr) << c.what;
    c.stop(*a);
    EXPECT_TRUE(shareStartCancelled(start)) << c.what;
    auto [line, ok] = runTunnelClient(*a, "blog", prog, d.file("config/tunnels/blog.toml"), newShare(), start);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(line, kShareStopped) << c.what;
    EXPECT_EQ(shareOf("blog"), nullptr) << c.what;
    EXPECT_FALSE(fileExists(d.file("ran"))) << c.what;
    releaseShareStart("blog", start);
  }
}

TEST(TunnelRun, FriendlyErrors) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"login to the server failed: unknown or removed tunnel key. With loginFailExit enabled, no retry",
       "the server doesn't know this link's key any more (it may have been deleted in the panel): share again to make "
       "it fresh"},
      {"login to the server failed: dial tcp: lookup x: no such host. With loginFailExit enabled",
       "couldn't connect to the tunnel on Office (port 7000): dial tcp: lookup x: no such host"},
      {"dial tcp 1.2.3.4:7001: connect: connection refused",
       "couldn't connect to the tunnel on Office (port 7000): dial tcp 1.2.3.4:7001: connect: connection refused"},
      {"read: i/o timeout", "couldn't connect to the tunnel on Office (port 7000): read: i/o timeout"},
      {"Login to the server failed: token mismatch",
       "the tunnel on Office said: Login to the server failed: token mismatch"},
      {". With loginFailExit at the start", "the tunnel on Office said: . With loginFailExit at the start"},
  };
  for (auto& c : cases) EXPECT_EQ(friendlyTunnelError(c.line, "Office"), c.want) << c.line;
}

TEST(TunnelName, FollowsTheLinkNameRule) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"My Shop!", "my-shop"},
      {"--", "site"},
      {"", "site"},
      {"a -b", "a--b"},
      {std::string(31, 'a') + " b" + std::string(7, 'c'), std::string(31, 'a')},
      {std::string(40, 'x'), std::string(32, 'x')},
      {"Ünïcode Blog", "n-code-blog"},
  };
  for (auto& c : cases) EXPECT_EQ(tunnelNameFor(c.text), c.want) << c.text;
}
