#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "core/procs.h"
#include "core/process.h"
#include "tests/test_util.h"

TEST(Procs, PsLinesBecomeRecords) {
  auto procs = parsePsOutput(
      "  1     0     0 /sbin/init splash\n"
      "200 1 33 /Applications/My App/bin/server  --flag   x\n"
      "bad\n"
      "x y z\n"
      "w x y z\n");
  ASSERT_EQ(procs.size(), 3u);
  EXPECT_EQ(procs[0].PID, 1);
  EXPECT_EQ(procs[0].UID, 0u);
  EXPECT_EQ(procs[0].Name, "init");
  EXPECT_EQ(procs[0].Args, "/sbin/init splash");
  EXPECT_EQ(procs[1].UID, 33u);
  EXPECT_EQ(procs[1].Path, "/Applications/My");
  EXPECT_EQ(procs[1].Name, "My");
  EXPECT_EQ(procs[1].Args, "/Applications/My App/bin/server --flag x");
  EXPECT_EQ(procs[2].PID, 0);
  EXPECT_EQ(procs[2].UID, uid_t(-1)) << "an account that can't be read is no account";
}

TEST(Procs, LsofFieldOutput) {
  auto ports = parseLsofOutput(
      "p100\ncmysqld\nn127.0.0.1:3306\n"
      "p200\nchttpd\nn*:80\nn*:80\nn[::1]:6379\nnnoport\nn*:0\n"
      "p201\nchttpd\nn*:80\n");
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0].Address, "127.0.0.1");
  EXPECT_EQ(ports[0].Port, 3306);
  EXPECT_EQ(ports[0].Program, "mysqld");
  EXPECT_EQ(ports[1].Address, "*");
  EXPECT_EQ(ports[1].PID, 200);
  EXPECT_EQ(ports[2].Address, "[::1]");
  EXPECT_EQ(ports[2].Port, 6379);
  EXPECT_EQ(ports[3].PID, 201);
}

TEST(Procs, SsOutput) {
  auto ports = parseSsOutput(
      "LISTEN 0 511 0.0.0.0:8080 0.0.0.0:* users:((\"nginx\",pid=77,fd=6),(\"nginx\",pid=78,fd=6))\n"
      "LISTEN 0 128 [::]:22 [::]:*\n"
      "short line\n");
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].Port, 8080);
  EXPECT_EQ(ports[0].Program, "nginx");
  EXPECT_EQ(ports[0].PID, 77);
  EXPECT_EQ(ports[1].Address, "[::]");
  EXPECT_EQ(ports[1].PID, 0);
}

TEST(Procs, MemorySum) {
  EXPECT_DOUBLE_EQ(sumRssKiB("1024\n 2048 \n") * 0.0009765625, 3.0);
  EXPECT_EQ(memoryMB({}), 0);
}

TEST(Procs, RealProcessIsListedWithItsCommandLine) {
  TempDir t;
  std::string marker = t.file("config/marker.conf");
  SpawnSpec launch;
  launch.argv = {"/usr/bin/python3", "-c", "import time; time.sleep(30)", marker};
  std::string err;
  pid_t pid = spawnProcess(launch, err);
  ASSERT_GT(pid, 0) << err;
  // Until the child has run exec its command line is still the parent's.
  Proc seen;
  for (int i = 0; i < 100 && seen.Args != "/usr/bin/python3 -c import time; time.sleep(30) " + marker; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& p : listProcs())
      if (p.PID == pid) seen = p;
  }
  bool found = false;
  for (auto& p : std::vector<Proc>{seen})
    if (p.PID == pid) {
      found = true;
      EXPECT_EQ(p.Args, "/usr/bin/python3 -c import time; time.sleep(30) " + marker);
      EXPECT_EQ(p.Name, "python3");
      EXPECT_EQ(p.PPID, getpid());
      EXPECT_EQ(p.UID, getuid());
    }
  EXPECT_TRUE(found);
  EXPECT_GT(memoryMB({pid}), 0.0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A process that left root without running a new program, or made itself
// undumpable, may show its /proc folder as root's: its account is read
// from its status.
TEST(Procs, AnAccountSwitchedWithoutExecIsTheNewAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir t;
  std::string marker = t.file("switched.conf");
  SpawnSpec launch;
  launch.argv = {"/usr/bin/python3", "-c",
                 "import ctypes,os,time; os.setuid(65534); ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); print(1, flush=True); "
                 "time.sleep(30)",
                 marker};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  launch.stdoutFd = fds[1];
  std::string err;
  pid_t pid = spawnProcess(launch, err);
  close(fds[1]);
  ASSERT_GT(pid, 0) << err;
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1) << "the child switched";
  uid_t seen = 0;
  for (auto& p : listProcs())
    if (p.PID == pid) seen = p.UID;
  EXPECT_EQ(seen, 65534u);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
}

TEST(Procs, RealListenerIsFound) {
  // A child that listens, so the port belongs to a PID other than the test's.
  TempDir t;
  writeText(t.file("listen.py"),
            "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
            "print(s.getsockname()[1],flush=True)\ntime.sleep(30)\n");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SpawnSpec launch;
  launch.argv = {"/usr/bin/python3", t.file("listen.py")};
  launch.stdoutFd = fds[1];
  std::string err;
  pid_t pid = spawnProcess(launch, err);
  close(fds[1]);
  ASSERT_GT(pid, 0) << err;
  char buf[32] = {};
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  int port = atoi(buf);
  bool found = false;
  std::vector<PortUse> ports;
  for (int i = 0; i < 5 && !found; i++) {
    ports = listeningPorts();
    for (auto& p : ports) found = found || p.Port == port;
  }
  found = false;
  for (auto& p : ports)
    if (p.Port == port) {
      found = true;
      EXPECT_EQ(p.PID, pid);
      EXPECT_EQ(p.Address, "127.0.0.1");
    }
  EXPECT_TRUE(found);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);  // only now: the child may still be writing its line
}

TEST(Procs, MonitorCacheFollowsNewExecedAndEndedProcesses) {
  ProcCache cache;
  auto find = [](const std::vector<Proc>& procs, pid_t pid) -> const Proc* {
    for (auto& p : procs)
      if (p.PID == pid) return &p;
    return nullptr;
  };
  cache.list();
  // A child that runs as a shell until the test lets it go on, then becomes
  // another program, as a launched server does.
  TempDir t;
  const std::string go = t.file("go");
  const std::string script = "while [ ! -e \"$0\" ]; do sleep 0.02; done; exec sleep 31";
  std::string err;
  SpawnSpec launch;
  launch.argv = {"/bin/sh", "-c", script, go};
  pid_t pid = spawnProcess(launch, err);
  ASSERT_GT(pid, 0) << err;
  auto listedAs = [&](const std::string& args) {
    auto now = listProcs();
    auto p = find(now, pid);
    return p && p->Args == args;
  };
  // The launch returns while the child's exec is still under way, when its
  // command line reads empty for a moment: the pass comes once it shows.
  const std::string shell = "/bin/sh -c " + script + " " + go;
  ASSERT_TRUE(waitUntil([&] { return listedAs(shell); }, 30)) << "the shell's command line shows";
  auto first = cache.list();
  ASSERT_NE(find(first, pid), nullptr) << "a new process is in the next pass";
  EXPECT_EQ(find(first, pid)->Args, shell);
  writeText(go, "");
  ASSERT_TRUE(waitUntil([&] { return listedAs("sleep 31"); }, 30)) << "the shell became sleep";
  auto second = cache.list();
  ASSERT_NE(find(second, pid), nullptr);
  EXPECT_EQ(find(second, pid)->Args, "sleep 31") << "its program after exec";
  EXPECT_EQ(find(second, pid)->PPID, getpid());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(find(cache.list(), pid), nullptr) << "an ended process leaves the list";
  // Every pass lists the processes a fresh listing would. Processes come and
  // go meanwhile, as many as the machine runs: one listed both before and
  // after the pass was there all through it, and so is in the pass.
  auto before = listProcs();
  auto cached = cache.list();
  auto after = listProcs();
  std::set<int> inPass, inAfter;
  for (auto& p : cached) inPass.insert(p.PID);
  for (auto& p : after) inAfter.insert(p.PID);
  for (auto& p : before)
    if (inAfter.count(p.PID)) EXPECT_EQ(inPass.count(p.PID), 1u) << p.PID << " " << p.Args;
}

namespace {

// A process table that changes while a pass reads it: when the pass reads
// the launched server, it forks its successor and ends, as a server that
// detaches into the background does.
struct HandoverTable {
  static constexpr int kLaunched = 400, kSuccessor = 420;
  bool exitingVisible;  // the launched server is still listed, ending without a command line
  std::map<int, std::string> table = {{1, "/sbin/init"}, {300, "bash"}, {kLaunched, "/usr/sbin/apache2 -f /r/httpd.conf"}};

  ProcSource source() {
    return {[this](bool& ok) {
              ok = true;
              std::vector<int> pids;
              for (auto& [pid, args] : table) pids.push_back(pid);
              return pids;
            },
            [this](int pid, Proc& out) {
              if (pid == kLaunched && table.count(kSuccessor) == 0) {
                table[kSuccessor] = table[kLaunched];
                if (exitingVisible) table[kLaunched] = "[apache2]";
                else table.erase(kLaunched);
              }
              auto it = table.find(pid);
              if (it == table.end()) return false;
              out = Proc{pid, 1, "", "", it->second};
              return true;
            }};
  }
};

std::vector<int> pidsWith(const std::vector<Proc>& procs, const std::string& needle) {
  std::vector<int> out;
  for (auto& p : procs)
    if (p.Args.find(needle) != std::string::npos) out.push_back(p.PID);
  return out;
}

}  // namespace

// A server that hands over to its child while a pass runs is still running:
// the pass finds the successor, for a fresh listing and for the monitor's.
TEST(Procs, ServerHandingOverDuringAPassIsFound) {
  for (bool exitingVisible : {false, true}) {
    HandoverTable fresh{exitingVisible}, cached{exitingVisible};
    std::vector<Proc> listed;
    ASSERT_TRUE(scanProcs(fresh.source(), listed));
    ProcCache cache(cached.source());
    std::pair<const char*, std::vector<Proc>> passes[] = {{"fresh listing", listed}, {"monitor's listing", cache.list()}};
    for (auto& [name, procs] : passes) {
      EXPECT_EQ(pidsWith(procs, "/r/httpd.conf"), std::vector<int>{HandoverTable::kSuccessor})
          << name << ", ending process listed: " << exitingVisible;
      std::vector<int> order;
      for (auto& p : procs) order.push_back(p.PID);
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << name;
    }
  }
}

// A server's process that ended but is still listed (a zombie not yet
// reaped, or its PID already taken by another program) must not keep the
// record the monitor kept of it: watched records are read on every pass.
TEST(Procs, WatchedRecordsAreReadOnEveryPass) {
  std::map<int, std::string> table = {{1, "/sbin/init"}, {500, "/usr/sbin/apache2 -f /r/httpd.conf"}};
  ProcSource source{[&](bool& ok) {
                      ok = true;
                      std::vector<int> pids;
                      for (auto& [pid, args] : table) pids.push_back(pid);
                      return pids;
                    },
                    [&](int pid, Proc& out) {
                      auto it = table.find(pid);
                      if (it == table.end()) return false;
                      out = Proc{pid, 1, "", "", it->second};
                      return true;
                    }};
  auto watched = [](const Proc& p) { return p.Args.find("/r/httpd.conf") != std::string::npos; };
  for (const char* later : {"[apache2]", "jq -r .modules"}) {
    table[500] = "/usr/sbin/apache2 -f /r/httpd.conf";
    ProcCache plain(source), watching(source);
    for (int pass = 0; pass < 3; pass++) plain.list(), watching.list(watched);
    table[500] = later;
    EXPECT_EQ(pidsWith(watching.list(watched), "/r/httpd.conf"), std::vector<int>{}) << later;
    // Without the watch the kept record shows the ended server for a while.
    EXPECT_EQ(pidsWith(plain.list(), "/r/httpd.conf"), std::vector<int>{500}) << later;
  }
}
