#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/files.h"
#include "core/process.h"
#include "servers/launcher.h"
#include "servers/module.h"
#include "servers/phpini.h"
#include "servers/pools.h"
#include "tests/servers/web_test_util.h"
#include "tests/test_util.h"

TEST(WebPoolPort, FirstUnusedFreePortFrom9100) {
  auto freeExcept = [](std::set<int> busy) { return [busy](int p) { return !busy.count(p); }; };
  EXPECT_EQ(choosePoolPort({}, freeExcept({})), 9100);
  EXPECT_EQ(choosePoolPort({9100}, freeExcept({})), 9101);
  EXPECT_EQ(choosePoolPort({}, freeExcept({9100, 9101})), 9102);
  EXPECT_EQ(choosePoolPort({9100}, freeExcept({9101})), 9102);
  EXPECT_EQ(choosePoolPort({}, [](int p) { return p == 9499; }), 9499);
  EXPECT_EQ(choosePoolPort({}, [](int) { return false; }), 0);
  // A port a registered pool holds is skipped without being probed.
  bool probed = false;
  choosePoolPort({9100}, [&](int p) {
    probed = probed || p == 9100;
    return true;
  });
  EXPECT_FALSE(probed);
  EXPECT_EQ(joinPorts({9100, 9101}), "9100, 9101");
}

namespace {

struct WebPoolFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<App> a = makeTestApp(dir.file("r"), settingsWithPorts());
  std::string iniPath = a->path("config/fcgi/php.ini");
  void TearDown() override {
    stopPools(*a);
    for (int pid : processesWith(iniPath)) kill(pid, SIGKILL);
  }
  std::vector<std::string> readyLines() {
    std::vector<std::string> out;
    for (auto& l : logLines(*a))
      if (contains(l, "is ready as FastCGI")) out.push_back(l);
    return out;
  }
};

}  // namespace

TEST_F(WebPoolFixture, ReusesHealthyPoolAndReplacesDeadOne) {
  std::string err;
  auto ports = ensurePool(*a, "", err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_GE(ports[0], 9100);
  EXPECT_LT(ports[0], 9500);
  auto ready = readyLines();
  ASSERT_EQ(ready.size(), 1u);
  std::string version;
  EXPECT_TRUE(RE2::FullMatch(ready[0], R"(php info PHP (\d+\.\d+\.\d+) is ready as FastCGI \(port (\d+)\)\.)", &version))
      << ready[0];
  EXPECT_TRUE(contains(ready[0], sprintf_("(port %d).", ports[0])));
  EXPECT_EQ(usedPoolPorts(), std::set<int>{ports[0]});
  // The pool reads its own copy of the main php.ini; under root, where it runs
  // as the worker account, its sessions, uploads and temporary files go into
  // that account's own folder.
  std::string copy = readText(a->path("config/php.ini"));
  if (geteuid() == 0) copy = setPHPWritePaths(copy, a->path("tmp/php"), "\n");
  EXPECT_EQ(readText(iniPath), copy);
  EXPECT_TRUE(contains(readText(iniPath), "error_log = \"" + a->path("logs/php_error.log") + "\""));
  // php-cgi runs its four workers under one parent, all carrying the pool's php.ini.
  EXPECT_TRUE(waitUntil([&] { return processesWith(iniPath).size() == 5; }, 5)) << processesWith(iniPath).size();

  EXPECT_EQ(ensurePool(*a, "", err), ports);
  EXPECT_EQ(readyLines().size(), 1u);

  // Killed from outside; frozen first so the parent can't replace its workers.
  auto outside = processesWith(iniPath);
  for (int pid : outside) kill(pid, SIGSTOP);
  for (int pid : outside) kill(pid, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return processesWith(iniPath).empty(); }));
  auto again = ensurePool(*a, "", err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(readyLines().size(), 2u);
  EXPECT_TRUE(waitPort(again[0]));

  stopPools(*a);
  EXPECT_TRUE(processesWith(iniPath).empty());
  EXPECT_TRUE(usedPoolPorts().empty());
}

TEST_F(WebPoolFixture, MissingPhpCgi) {
  auto in = phpInstall(*a, "");
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(in->Main);
  EXPECT_EQ(in->Ini, iniPath);
  in->CGI = dir.file("no-php-cgi");
  std::string err;
  EXPECT_TRUE(startPool(*a, *in, err).empty());
  EXPECT_EQ(err, "php-cgi isn't installed, so only plain files are served. Click Install on Nginx in Components (it adds php-cgi).");
  EXPECT_TRUE(usedPoolPorts().empty());
  EXPECT_FALSE(phpInstall(*a, "0.1").has_value());
  ensurePool(*a, "0.1", err);
  EXPECT_EQ(err, "PHP 0.1 isn't installed.");
}

TEST_F(WebPoolFixture, NoWebServerLeftStopsStrayPoolProcesses) {
  // A pool from an earlier panel run: unknown to the registry, same php.ini path.
  writeText(iniPath, "; PHP settings for FastCGI\n");
  SpawnSpec launch;
  launch.argv = {a->layout().PHPCGI, "-b", sprintf_("127.0.0.1:%d", freeTestPort()), "-c", iniPath};
  auto in = phpInstall(*a, "");
  ASSERT_TRUE(in.has_value());
  runAsServerAccount(launch, *poolModule(*a, *in));
  std::string err;
  pid_t stray = spawnProcess(launch, err);
  ASSERT_GT(stray, 0) << err;
  reapInBackground(stray);
  // Until setpriv has switched accounts and run php-cgi, the process is root's
  // and no pool's.
  uid_t account = poolModule(*a, *in)->accountUid();
  ASSERT_TRUE(waitUntil([&] {
    for (auto& p : listProcs())
      if (p.PID == stray && p.UID == account && contains(p.Args, iniPath)) return true;
    return false;
  }));

  webServerStopped(*a, "apache");
  EXPECT_TRUE(waitUntil([&] { return processesWith(iniPath).empty(); }, 5));
}

TEST_F(WebPoolFixture, UnreadableMainIniGivesHeaderOnlyOnce) {
  mkdirAll(a->path("config/php.ini/in-the-way"));  // neither readable nor writable as a file
  std::string err;
  ASSERT_FALSE(ensurePool(*a, "", err).empty()) << err;
  EXPECT_EQ(readText(iniPath), "; PHP settings for FastCGI\n");
  bool warned = false;
  for (auto& l : logLines(*a)) warned = warned || startsWith(l, "php warn Couldn't update php.ini: ");
  EXPECT_TRUE(warned) << join(logLines(*a), "\n");

  stopPools(*a);
  writeText(iniPath, "; kept\n");
  ASSERT_FALSE(ensurePool(*a, "", err).empty()) << err;
  EXPECT_EQ(readText(iniPath), "; kept\n");
}

TEST_F(WebPoolFixture, PortTakenAfterTheChoiceMovesToTheNext) {
  // A stand-in for php-cgi whose first run leaves its port to another program
  // (as another panel's pool would take it) and ends; later runs are the real
  // php-cgi. The other program is a fork that keeps the listener for a while.
  // Under root the pool runs as the worker account: the stand-in's notes go
  // into a folder every account may write into.
  mkdirAll(dir.file("notes"), 0755);
  chmod(dir.file("notes").c_str(), 01777);
  std::string fake = dir.file("php-cgi"), thiefScript = dir.file("thief.py"), thief = dir.file("notes/thief.pid"),
              marker = dir.file("notes/ran-once");
  writeText(thiefScript,
            "import os, socket, sys, time\n"
            "s = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
            "s.listen(4)\n"
            "pid = os.fork()\n"
            "if pid == 0:\n"
            "    time.sleep(60)\n"
            "    os._exit(0)\n"
            "open(sys.argv[2], 'w').write(str(pid))\n"
            "sys.exit(1)\n");
  writeText(fake, "#!/bin/sh\n"
                  "if [ ! -e '" + marker + "' ]; then\n"
                  "  touch '" + marker + "'\n"
                  "  exec python3 '" + thiefScript + "' \"${2##*:}\" '" + thief + "'\n"
                  "fi\n"
                  "exec " + a->layout().PHPCGI + " \"$@\"\n");
  chmod(fake.c_str(), 0755);
  auto in = phpInstall(*a, "");
  ASSERT_TRUE(in.has_value());
  in->CGI = fake;
  std::string err;
  auto ports = startPool(*a, *in, err);
  int thiefPid = atoi(readText(thief).c_str());
  if (thiefPid > 0) kill(thiefPid, SIGKILL);
  ASSERT_EQ(err, "") << join(logLines(*a), "\n") << "\n" << readText(a->path("logs/php_fcgi.log"));
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(readyLines().size(), 1u);
  EXPECT_FALSE(processesWith(iniPath).empty());
  EXPECT_TRUE(waitPort(ports[0]));
  // The pool's port is the one its own php-cgi listens on, not the taken one.
  bool ours = false;
  auto pids = processesWith(iniPath);
  for (auto& use : listeningPorts())
    if (use.Port == ports[0]) ours = ours || std::find(pids.begin(), pids.end(), use.PID) != pids.end();
  EXPECT_TRUE(ours);
}
