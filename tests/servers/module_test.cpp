#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/monitor.h"
#include "core/process.h"
#include "core/text.h"
#include "servers/launcher.h"
#include "servers/module.h"
#include "servers/worker_user.h"
#include "tests/test_util.h"

namespace {

// A stand-in server: python3 listening on a port, with the marker path on its
// command line like every real server the panel starts.
struct FakeServer {
  std::shared_ptr<App> app;
  Module m;
  int port = 0;
  std::string script;

  explicit FakeServer(const std::string& root, const std::string& body = "") {
    app = makeTestApp(root);
    port = freeTestPort();
    script = root + "/fake.py";
    writeText(script, body.empty() ? "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',int(sys.argv[1])))\n"
                                     "s.listen()\nprint('fake ready',flush=True)\ntime.sleep(60)\n"
                                   : body);
    m.ID = "fake";
    m.Name = "Fake";
    m.a = app.get();
    m.conf = "config/fake.conf";
    m.errorLog = "fake_error.log";
    m.exe = [](const Layout&) { return std::string("/usr/bin/python3"); };
    m.ports = [this](const Settings&) { return std::vector<int>{port}; };
    m.start = [this](Module& mod) {
      return startServer(mod, {script, std::to_string(port), mod.markerPath()}, port, "fake_console.log",
                         std::chrono::seconds(5));
    };
  }
  ~FakeServer() {
    auto left = m.pids(listProcs());
    killTree(left);
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& e : app->logsSince(0)) out.push_back(e.Level + " " + e.Msg);
    return out;
  }
};

bool hasMessage(const std::vector<std::string>& msgs, const std::string& m) {
  for (auto& x : msgs)
    if (x == m) return true;
  return false;
}

}  // namespace

// A server's processes name its marker and run as its account, or descend
// from such a process (a root master's workers); another account's process
// is never the server, whatever it names.
TEST(Module, OwnershipIsTheMarkerOnAProcessOfTheServersAccount) {
  TempDir t;
  auto app = makeTestApp(t.path);
  Module m;
  m.a = app.get();
  m.conf = "config/httpd.conf";
  const uid_t kServer = 0, kWorker = 33, kOther = 1000;
  m.account = [&] { return kServer; };
  std::string marker = t.path + "/config/httpd.conf";
  std::string apache = "/usr/sbin/apache2 -f " + marker;
  std::vector<Proc> procs = {
      {30, 1, "apache2", "", apache, kServer},         // the master
      {31, 30, "apache2", "", apache, kWorker},        // its workers
      {32, 30, "apache2", "", apache, kWorker},
      {33, 31, "php", "", "php " + marker, kWorker},  // below a worker, still naming the marker
      {10, 1, "vim", "", "vim " + marker + ".bak", kServer},
      {20, 1, "apache2", "", "/usr/sbin/apache2 -f /etc/httpd.conf", kServer},
      {40, 1, "x", "", "", kServer},
      {50, 30, "sh", "", "sh -c true", kWorker},      // a child not naming it: killTree's, not the list's
      {60, 1, "less", "", "less " + marker, kOther},   // another account's
      {61, 60, "less", "", "less " + marker, kOther},
      {62, 1, "apache2", "", apache, kWorker},         // the worker's own, not below the server
      {70, 1, "unknown", "", apache},                  // an account that couldn't be read
  };
  EXPECT_EQ(m.pids(procs), (std::vector<int>{10, 30, 31, 32, 33}));
  m.account = [&] { return kOther; };
  EXPECT_EQ(m.pids(procs), (std::vector<int>{60, 61})) << "under that account's own panel";
  m.account = [] { return uid_t(-1); };
  EXPECT_EQ(m.pids(procs), std::vector<int>{}) << "an unknown account owns nothing";
  m.account = nullptr;
  EXPECT_EQ(m.pids({{80, 1, "a", "", apache, geteuid()}, {81, 1, "a", "", apache, geteuid() + 1}}), std::vector<int>{80})
      << "without an account, the panel's own";
}

// The database servers and the pools run as the worker account under root;
// the web servers' masters and PostgreSQL as the panel's own.
TEST(Module, EachServersAccount) {
  TempDir t;
  auto app = makeTestApp(t.path);
  uid_t worker = geteuid();
  if (geteuid() == 0) {
    gid_t gid = 0;
    ASSERT_TRUE(workerIds(apacheWorker(), worker, gid));
  }
  std::pair<const char*, uid_t> want[] = {
      {"apache", geteuid()}, {"nginx", geteuid()}, {"mysql", worker}, {"redis", worker}, {"postgres", geteuid()}};
  for (auto& [id, uid] : want) EXPECT_EQ(app->module(id)->accountUid(), uid) << id;
}

TEST(Module, StartStopAndVanish) {
  TempDir t;
  FakeServer f(t.path);
  EXPECT_TRUE(f.m.Stop());  // nothing runs: true, no message
  EXPECT_TRUE(f.messages().empty());
  ASSERT_TRUE(f.m.Start()) << testing::PrintToString(f.messages());
  EXPECT_TRUE(f.m.Running());
  EXPECT_TRUE(f.m.Start());
  EXPECT_TRUE(hasMessage(f.messages(), "info Fake is already running."));
  std::string console = readText(t.path + "/logs/fake_console.log");
  EXPECT_EQ(console.rfind("\n---- Fake started by Wendlor Panel at ", 0), 0u) << console;

  // Killed from outside: one message at the next check, with the error log's end.
  writeText(t.path + "/logs/fake_error.log", "first\r\n\r\nlast words\n\n");
  f.m.check(f.app->freshProcs());
  killTree(f.m.pids(listProcs()));
  for (int i = 0; i < 50 && f.m.Running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t before = f.messages().size();
  f.m.check(f.app->freshProcs());
  f.m.check(f.app->freshProcs());
  auto msgs = f.messages();
  ASSERT_EQ(msgs.size(), before + 4);
  EXPECT_EQ(msgs[before], "error Fake stopped by itself.");
  EXPECT_EQ(msgs[before + 1], "error   first");
  EXPECT_EQ(msgs[before + 2], "error   ");
  EXPECT_EQ(msgs[before + 3], "error   last words");
}

TEST(Module, StopEndsTheServerAndBusyTurnsAway) {
  TempDir t;
  FakeServer f(t.path);
  ASSERT_TRUE(f.m.Start());
  ASSERT_TRUE(f.m.setBusy("stopping"));
  EXPECT_FALSE(f.m.Start());
  EXPECT_FALSE(f.m.Stop());
  f.m.setBusy("");
  size_t before = f.messages().size();
  EXPECT_TRUE(f.m.Stop());
  EXPECT_FALSE(f.m.Running());
  auto msgs = f.messages();
  ASSERT_EQ(msgs.size(), before + 2);
  EXPECT_EQ(msgs[before], "info Stopping Fake…");
  EXPECT_EQ(msgs[before + 1], "ok Fake stopped.");
  // A clean stop is not "stopped by itself".
  f.m.check(f.app->freshProcs());
  EXPECT_EQ(f.messages().size(), before + 2);
}

// A server that hands over to a child of its own after Stop's first look, as
// Apache does when it detaches: the successor is asked to end as well, and
// ends cleanly instead of being killed.
TEST(Module, StopAsksASuccessorForkedMeanwhileToEnd) {
  TempDir t;
  FakeServer f(t.path,
               "import os,signal,socket,sys,time\n"
               "s=socket.socket()\ns.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen()\n"
               "def successor(*_):\n"
               "    open(sys.argv[0] + '.ended', 'w').write('cleanly')\n"
               "    os._exit(0)\n"
               "def hand_over(*_):\n"
               "    if os.fork() == 0:\n"
               "        signal.signal(signal.SIGTERM, successor)\n"
               "        time.sleep(60)\n"
               "    os._exit(0)\n"
               "signal.signal(signal.SIGTERM, hand_over)\n"
               "time.sleep(60)\n");
  ASSERT_TRUE(f.m.Start()) << testing::PrintToString(f.messages());
  EXPECT_TRUE(f.m.Stop()) << testing::PrintToString(f.messages());
  EXPECT_FALSE(f.m.Running());
  EXPECT_EQ(readText(f.script + ".ended"), "cleanly");
}

namespace {

// A monitor pass that lists the processes, then lets `meanwhile` run to its
// end, and only then finishes with the list it took before: a pass that was
// under way when a start or stop ended.
ProcSource listedBefore(std::function<void()> meanwhile) {
  auto taken = std::make_shared<std::map<int, Proc>>();
  return {[taken, meanwhile](bool& ok) {
            ok = true;
            if (taken->empty()) {
              for (auto& p : listProcs()) (*taken)[p.PID] = p;
              meanwhile();
            }
            std::vector<int> pids;
            for (auto& [pid, p] : *taken) pids.push_back(pid);
            return pids;
          },
          [taken](int pid, Proc& out) {
            auto it = taken->find(pid);
            if (it == taken->end()) return false;
            out = it->second;
            return true;
          }};
}

}  // namespace

// A server whose start ended reads running from then on, and one whose stop
// ended reads stopped, even when a monitor pass that began before the end
// finishes after it; that pass reports nothing about the server either.
TEST(Module, APassBegunBeforeAStartOrStopEndedDoesNotUndoIt) {
  struct Case {
    const char* what;
    bool runsBefore;
    std::function<bool(Module&)> act;
    std::string status;
  };
  Case cases[] = {
      {"start", false, [](Module& m) { return m.Start(); }, "running"},
      {"stop", true, [](Module& m) { return m.Stop(); }, "stopped"},
  };
  for (auto& c : cases) {
    TempDir t;
    FakeServer f(t.path);
    // Not owned by the App: the fake outlives nothing of it.
    f.app->modules.push_back(std::shared_ptr<Module>(&f.m, [](Module*) {}));
    if (c.runsBefore) ASSERT_TRUE(f.m.Start()) << c.what << testing::PrintToString(f.messages());
    bool acted = false;
    ProcCache stale(listedBefore([&] { acted = c.act(f.m); }));
    monitorPass(*f.app, stale);
    ASSERT_TRUE(acted) << c.what << testing::PrintToString(f.messages());
    EXPECT_EQ(f.m.info()["status"].get<std::string>(), c.status) << c.what << " read after the late pass";
    ProcCache fresh;
    monitorPass(*f.app, fresh);
    EXPECT_EQ(f.m.info()["status"].get<std::string>(), c.status) << c.what << " read after a pass begun later";
    EXPECT_FALSE(hasMessage(f.messages(), "error Fake stopped by itself.")) << c.what;
  }
}

TEST(Module, EarlyExitQuotesTheLogs) {
  TempDir t;
  FakeServer f(t.path, "import sys\nprint('cannot bind')\nprint('')\nsys.exit(1)\n");
  writeText(t.path + "/logs/fake_error.log", "---- header\nE1\n   \nE2\n");
  EXPECT_FALSE(f.m.Start());
  auto msgs = f.messages();
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "error Fake stopped right after starting (exit status 1).");
  EXPECT_EQ(msgs[1], "error   E1");
  EXPECT_EQ(msgs[2], "error   E2");
  EXPECT_EQ(msgs[3], "error   cannot bind");
}

TEST(Module, StartErrorIsLoggedLineByLineUpTo13) {
  TempDir t;
  FakeServer f(t.path);
  f.m.start = [](Module&) {
    std::string err = "  \n";
    for (int i = 1; i <= 20; i++) err += "line " + std::to_string(i) + "\n";
    return err;
  };
  EXPECT_FALSE(f.m.Start());
  auto msgs = f.messages();
  ASSERT_EQ(msgs.size(), 13u);
  EXPECT_EQ(msgs[0], "error line 1");
  EXPECT_EQ(msgs[12], "error line 13");
}

TEST(Module, MissingProgram) {
  TempDir t;
  FakeServer f(t.path);
  f.m.exe = [](const Layout&) { return std::string("/nonexistent/server"); };
  EXPECT_FALSE(f.m.Start());
  EXPECT_EQ(f.messages(), (std::vector<std::string>{"error Fake isn't installed yet. Open Components and click Install."}));
}

// Whether a process still runs, and its start time: a PID seen again with
// another start time is another process.
struct Alive {
  bool running = false;
  std::string start;
};
Alive aliveOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  auto fields = split(stat.substr(close + 2), " ");
  if (fields.size() <= 19) return {};
  return {fields[0] != "Z" && fields[0] != "X", fields[19]};
}

TEST(Module, KillTreeEndsChildrenFirst) {
  TempDir t;
  SpawnSpec launch;
  launch.argv = {"/bin/sh", "-c", "sleep 600 & sleep 600 & wait", t.path};
  std::string err;
  pid_t pid = spawnProcess(launch, err);
  ASSERT_GT(pid, 0);
  std::map<int, std::string> children;  // PID, start time
  ASSERT_TRUE(waitUntil([&] {
    children.clear();
    for (auto& p : listProcs())
      if (p.PPID == pid) children[p.PID] = aliveOf(p.PID).start;
    return children.size() == 2;
  }, 30)) << "the shell started its two children";
  killTree({pid, pid});
  reapInBackground(pid);
  // An orphan would only change parents: each child itself must be gone.
  for (auto& [child, start] : children) {
    auto ended = [&, child = child, start = start] {
      Alive now = aliveOf(child);
      return !now.running || now.start != start;
    };
    EXPECT_TRUE(waitUntil(ended, 30)) << "child " << child << " ended";
    if (!ended()) kill(child, SIGKILL);
  }
  killTree({});
}

// A restart that began before the panel was told to quit ends stopped: the
// panel's stop of every server has already looked, and a server started now
// would outlive it.
TEST(Module, NoStartOnceQuitting) {
  TempDir t;
  FakeServer f(t.path);
  bool ran = false;
  f.m.start = [&ran](Module&) {
    ran = true;
    return std::string();
  };
  f.app->requestQuit();
  EXPECT_FALSE(f.m.Start());
  EXPECT_FALSE(ran);
  EXPECT_EQ(f.m.busyWord(), "");
  EXPECT_EQ(f.m.info()["status"], "stopped");
}

TEST(Launcher, PortFreeNamesTheOwner) {
  int port = freeTestPort();
  EXPECT_EQ(portFree("Apache", port, false), "");
  TempDir t;
  FakeServer f(t.path);
  ASSERT_TRUE(f.m.Start());
  std::string err = portFree("MySQL", f.port, false);
  EXPECT_EQ(err.rfind("Port " + std::to_string(f.port) + " is already in use by python3 (PID ", 0), 0u) << err;
  EXPECT_NE(err.find(").\nStop that program, or pick another MySQL port in Settings."), std::string::npos) << err;
  EXPECT_EQ(listenAddr(80, true), "0.0.0.0:80");
  EXPECT_EQ(listenAddr(80, false), "127.0.0.1:80");
}

// Only the server's own listener on an address that 127.0.0.1 reaches lets a
// client connect; anything else is named, as the port check names it.
TEST(Launcher, OtherListenerOfAServersPort) {
  TempDir t;
  auto app = makeTestApp(t.path);
  Module m;
  m.a = app.get();
  m.conf = "config/my.ini";
  m.account = [] { return uid_t(33); };
  std::string server = "/usr/sbin/mariadbd --defaults-file=" + t.path + "/config/my.ini";
  std::vector<Proc> procs = {{100, 1, "mariadbd", "", server, 33}, {200, 1, "python3", "", "python3 x.py " + server, 1000}};
  struct Case {
    const char* what;
    std::vector<PortUse> table;
    std::string want;
  } cases[] = {
      {"the server's own", {{3306, "127.0.0.1", 100, "mariadbd"}}, ""},
      {"on every address", {{3306, "*", 100, "mariadbd"}, {3307, "127.0.0.1", 200, "python3"}}, ""},
      {"another account's, naming the server's file", {{3306, "127.0.0.1", 200, "python3"}}, "python3 (PID 200)"},
      {"both", {{3306, "*", 100, "mariadbd"}, {3306, "0.0.0.0", 200, "python3"}}, "python3 (PID 200)"},
      {"a listener whose process can't be seen", {{3306, "127.0.0.1", 0, ""}}, "another program"},
      {"nobody", {}, "another program"},
      {"only elsewhere", {{3306, "[::1]", 100, "mariadbd"}, {3306, "127.0.0.2", 100, "mariadbd"}}, "another program"},
  };
  for (auto& c : cases) EXPECT_EQ(otherListener(m, 3306, c.table, procs), c.want) << c.what;
}

TEST(Launcher, TailLines) {
  TempDir t;
  writeText(t.file("a.log"), "1\r\n2\r\n3\r\n\r\n\n");
  EXPECT_EQ(tailLines(t.file("a.log"), 2), (std::vector<std::string>{"2", "3"}));
  writeText(t.file("empty.log"), "");
  EXPECT_EQ(tailLines(t.file("empty.log"), 6), (std::vector<std::string>{""}));
  EXPECT_TRUE(tailLines(t.file("missing.log"), 6).empty());
  std::string big(70000, 'x');
  writeText(t.file("big.log"), big + "\nend\n");
  auto lines = tailLines(t.file("big.log"), 6);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "end");
  EXPECT_LT(lines[0].size(), 65536u);
}

TEST(Launcher, ExeVersionIsCachedPerProgramFile) {
  TempDir t;
  std::string prog = t.file("prog.sh");
  writeText(prog, "#!/bin/sh\necho \"prog v=1.2.3\" >> " + t.file("runs") + "\necho 'prog v=1.2.3'\n");
  chmod(prog.c_str(), 0755);
  EXPECT_EQ(exeVersion(prog, {"--version"}, R"(v=(\d+\.\d+\.\d+))"), "1.2.3");
  EXPECT_EQ(exeVersion(prog, {"--version"}, R"(v=(\d+\.\d+\.\d+))"), "1.2.3");
  EXPECT_EQ(readText(t.file("runs")), "prog v=1.2.3\n");
  EXPECT_EQ(exeVersion(t.file("missing"), {}, "(.*)"), "");
}

TEST(Launcher, LowPortWithoutRightsIsNotInUse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child gives up root, as a panel run by a normal user is.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    std::string err = portFree("Apache", 80, false);
    if (write(fds[1], err.data(), err.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(got,
            "Port 80 can't be opened without administrator rights on Linux.\nPick another Apache port, from 1024 up, in "
            "Settings.");
}
