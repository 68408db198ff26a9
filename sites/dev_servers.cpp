// JavaScript dev servers: `npm run <script>` on a port of its own in
// 5200-5999, bound to 127.0.0.1, kept in the dev-server table until it ends.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/procs.h"
#include "core/text.h"
#include "servers/launcher.h"
#include "servers/module.h"
#include "servers/pools.h"
#include "servers/worker_user.h"
#include "sites/dev_state.h"
#include "sites/jsdev.h"
#include "sites/newsite.h"

namespace {

constexpr int kFirstDevPort = 5200;
constexpr int kDevPorts = 800;

void setBusyWord(const App& a, const std::string& name, const std::string& word) {
  DevState& st = devState(a);
  std::lock_guard<std::mutex> l(st.mu);
  st.busy[name] = word;
}

// The ports no new dev server may take: those of the table and those reserved.
std::set<int> takenPorts(DevState& st) {
  std::set<int> taken = st.reserved;
  for (auto& [_, p] : st.procs) taken.insert(p->port);
  return taken;
}

// Follows the dev server's output until it ends, then takes it out of the table.
void followOutput(App& a, const std::string& name, std::shared_ptr<NpmRun> run, std::shared_ptr<DevProc> proc) {
  pumpOutput(a, name, *run, devLogName(name), 12);
  run->wait();
  proc->markDone();
  {
    DevState& st = devState(a);
    std::lock_guard<std::mutex> l(st.mu);
    auto it = st.procs.find(name);
    if (it != st.procs.end() && it->second == proc) st.procs.erase(it);
    st.changed.notify_all();
  }
  if (!proc->stopping) a.log("node", "warn", name + ": the dev server stopped. See logs/" + devLogName(name) + ".");
}

// The processes below `pid`, from a fresh process list.
std::vector<pid_t> descendantsOf(pid_t pid) {
  std::map<int, std::vector<int>> children;
  for (auto& p : listProcs()) children[p.PPID].push_back(p.PID);
  std::vector<pid_t> out;
  std::set<int> seen = {pid};
  std::vector<int> todo = {pid};
  while (!todo.empty()) {
    int next = todo.back();
    todo.pop_back();
    for (int c : children[next])
      if (seen.insert(c).second) {
        out.push_back(c);
        todo.push_back(c);
      }
  }
  return out;
}

}  // namespace

// Ends the processes of an npm run: those below it and its process group,
// which npm shares with what it started; npm may have ended already while
// they still hold the output, and the group's ID stays taken while any of
// them lives. A run as another account is ended with that account's rights
// alone: its processes may have gone meanwhile and their numbers gone to a
// process of a third account.
std::vector<pid_t> endNpmTree(pid_t pid, const SiteAccount& as) {
  std::vector<pid_t> tree = descendantsOf(pid);
  tree.push_back(pid);
  if (as.isPanel()) {
    for (pid_t p : tree) kill(p, SIGKILL);
    kill(-pid, SIGKILL);
    return tree;
  }
  std::vector<pid_t> targets = tree;
  targets.push_back(-pid);
  signalAsAccount(as.uid, as.gid, targets, SIGKILL);
  return tree;
}

std::vector<pid_t> endRun(NpmRun& run, const SiteAccount& as) {
  std::vector<pid_t> ended = endNpmTree(run.pid, as);
  run.abandoned = true;
  return ended;
}

namespace {

void waitForDevPort(App& a, const Site& s, const std::shared_ptr<DevProc>& proc) {
  for (int i = 0; i < 1200; i++) {
    if (proc->isDone()) return;  // the output thread has said why
    if (waitPort(proc->port)) {
      a.log("node", "ok",
            sprintf_("%s is running: %s (dev server on port %d, hot reload on).", s.Name.c_str(), s.URL.c_str(),
                     proc->port));
      return;
    }
    if (proc->waitDone(std::chrono::milliseconds(100))) return;
  }
  a.log("node", "warn", s.Name + ": the dev server hasn't opened its port yet. See logs/" + devLogName(s.Name) + ".");
}

void runDevStart(App& a, const Site& s, const std::string& script, const SiteAccount& as) {
  BusyRelease release{a, s.Name};
  if (!projectHasFolder(s.Dir, "node_modules")) {
    setBusyWord(a, s.Name, "Installing packages…");
    if (!npmInstallLocked(a, s.Name, s.Dir, as).empty()) return;
    setBusyWord(a, s.Name, "Starting…");
  }
  int port = reserveDevPort(a, s.Name);
  if (port == 0) {
    a.log("node", "error", s.Name + ": no free port for the dev server.");
    return;
  }
  std::string kind = jsKind(s.Dir);
  EnvMap extra;
  extra.set("PORT", std::to_string(port));
  extra.set("HOST", "127.0.0.1");
  extra.set("HOSTNAME", "127.0.0.1");
  extra.set("WDS_SOCKET_PORT", "0");
  a.log("node", "info", sprintf_("%s: npm run %s on port %d…", s.Name.c_str(), script.c_str(), port));
  std::string err;
  auto run = runNpm(a, s.Dir, devArgs(kind, script, port), &extra, as, err);
  if (!run) {
    releaseDevPort(a, port);
    a.log("node", "error", s.Name + ": " + err);
    return;
  }
  auto proc = std::make_shared<DevProc>();
  proc->pid = run->pid;
  proc->run = run;
  proc->account = as;
  proc->port = port;
  proc->script = script;
  proc->started = std::time(nullptr);
  bool halted = false;
  {
    // The port moves from the reservations into the table in one step.
    DevState& st = devState(a);
    std::lock_guard<std::mutex> l(st.mu);
    st.reserved.erase(port);
    st.procs[s.Name] = proc;
    halted = st.halted.count(s.Name) > 0;
  }
  // The site is being deleted: the server goes at once, as stopDev ends it.
  if (halted) {
    proc->stopping = true;
    endRun(*run, as);
  }
  App* app = &a;
  std::string name = s.Name;
  std::thread([app, name, run, proc] { followOutput(*app, name, run, proc); }).detach();
  waitForDevPort(a, s, proc);
}

}  // namespace

std::string devScript(const std::map<std::string, std::string>& scripts) {
  for (const char* s : {"dev", "start", "serve"})
    if (scripts.count(s)) return s;
  return "";
}

std::vector<std::string> devArgs(const std::string& kind, const std::string& script, int port) {
  std::vector<std::string> args = {"run", script};
  std::string p = std::to_string(port);
  auto add = [&args](std::initializer_list<std::string> more) { args.insert(args.end(), more); };
  bool bundler = kind == "vue" || kind == "vite" || kind == "react" || kind == "svelte";
  if (kind == "next") add({"--", "-p", p, "-H", "127.0.0.1"});
  else if (kind == "nuxt") add({"--", "--port", p, "--host", "127.0.0.1"});
  else if (kind == "react" && script == "start") {
    // Create React App takes its port and host from the environment.
  } else if (bundler && script == "serve") add({"--", "--port", p, "--host", "127.0.0.1"});
  else if (bundler) add({"--", "--port", p, "--strictPort", "--host", "127.0.0.1"});
  return args;
}

unsigned long crc32Of(const std::string& s) {
  return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()), uInt(s.size()));
}

int reserveDevPort(const App& a, const std::string& name) {
  DevState& st = devState(a);
  int base = int(crc32Of(name) % 500);
  std::set<int> taken;
  {
    std::lock_guard<std::mutex> l(st.mu);
    taken = takenPorts(st);
  }
  for (int i = 0; i < kDevPorts; i++) {
    int port = kFirstDevPort + (base + i) % kDevPorts;
    if (taken.count(port) || !freeLocalPort(port)) continue;
    // The probe ran outside the lock: claim the port only if no other start took it meanwhile.
    std::lock_guard<std::mutex> l(st.mu);
    taken = takenPorts(st);
    if (taken.count(port)) continue;
    st.reserved.insert(port);
    return port;
  }
  return 0;
}

void releaseDevPort(const App& a, int port) {
  DevState& st = devState(a);
  std::lock_guard<std::mutex> l(st.mu);
  st.reserved.erase(port);
}

DevInfo devInfo(const App& a, const std::string& name) { return devInfo(a, name, nodeVersion(a)); }

DevInfo devInfo(const App& a, const std::string& name, const std::string& node) {
  DevInfo d;
  d.Node = node;
  std::string err;
  std::string dir = siteDir(a, name, err);
  if (err.empty()) {
    d.HasDeps = projectHasFolder(dir, "node_modules");
    d.Script = devScript(readPackageJSON(dir).scripts);
  }
  DevState& st = devState(a);
  std::lock_guard<std::mutex> l(st.mu);
  auto it = st.procs.find(name);
  if (it != st.procs.end()) {
    d.Running = !it->second->isDone();
    d.Port = it->second->port;
    d.Since = rfc3339Local(it->second->started);
  }
  auto b = st.busy.find(name);
  if (b != st.busy.end()) d.Busy = b->second;
  return d;
}

std::string startDev(App& a, const std::string& name) {
  std::string err;
  Site s = jsSite(a, name, err);
  if (!err.empty()) return err;
  if (devInfo(a, name).Running) return name + " is already running";
  std::string script = devScript(readPackageJSON(s.Dir).scripts);
  if (script.empty()) return name + " has no \"dev\" or \"start\" script in package.json";
  if (nodeExe(a).empty()) return "Node.js isn't installed. Install it on the Components tab.";
  SiteAccount as;
  if (std::string refused = siteAccountOf(a, s.Dir, as); !refused.empty()) return refused;
  if (!setDevBusy(a, name, "Starting…")) return name + " is busy";
  App* app = &a;
  std::thread([app, s, script, as] { runDevStart(*app, s, script, as); }).detach();
  return "";
}

namespace {

// Ends the dev server `proc` of the site `name`, waits up to 5 seconds for
// its output to be done and takes it out of the table; the processes it
// signalled.
std::vector<pid_t> endDevServer(App& a, const std::string& name, const std::shared_ptr<DevProc>& proc) {
  DevState& st = devState(a);
  proc->stopping = true;
  std::vector<pid_t> ended;
  // A server that is done may have given its number to another process.
  if (proc->pid > 0 && !proc->isDone()) {
    if (auto run = proc->run.lock()) ended = endRun(*run, proc->account);
    else ended = endNpmTree(proc->pid, proc->account);
  }
  proc->waitDone(std::chrono::seconds(5));
  {
    std::lock_guard<std::mutex> l(st.mu);
    auto it = st.procs.find(name);
    if (it != st.procs.end() && it->second == proc) st.procs.erase(it);
    st.changed.notify_all();
  }
  a.log("node", "ok", name + ": dev server stopped.");
  return ended;
}

}  // namespace

std::string stopDev(App& a, const std::string& name) {
  DevState& st = devState(a);
  std::shared_ptr<DevProc> proc;
  {
    std::lock_guard<std::mutex> l(st.mu);
    auto it = st.procs.find(name);
    if (it == st.procs.end()) return name + " isn't running";
    proc = it->second;
  }
  endDevServer(a, name, proc);
  return "";
}

void stopAllDev(App& a) {
  std::vector<std::string> names;
  {
    DevState& st = devState(a);
    std::lock_guard<std::mutex> l(st.mu);
    for (auto& [n, _] : st.procs) names.push_back(n);
  }
  for (auto& n : names) stopDev(a, n);
}

namespace {

constexpr auto kHaltLimit = std::chrono::seconds(10);

// The account whose processes may still work in the site `dir` after they
// left the tools' sessions, and the mark they carry: under root the owner of
// the site's folder (never root itself: an administrator's shell in there is
// no tool of the site's); under a user's panel the user's own, only those
// the panel started, which carry its environment, so that a person's editor
// open on the site goes on.
bool siteWorkers(const App& a, const std::string& dir, uid_t& uid, std::string& mark) {
  if (!runningAsRoot()) {
    uid = geteuid();
    for (auto& e : a.panelEnv())
      if (startsWith(e, "PHPRC=")) mark = e;
    return !mark.empty();
  }
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return false;
  uid = st.st_uid;
  mark.clear();
  return true;
}

// Ends the processes of the site's account that still work in the site;
// the processes it signalled.
std::vector<pid_t> endStrays(const App& a, const std::string& dir) {
  uid_t uid = 0;
  std::string mark;
  std::vector<pid_t> pids;
  if (!siteWorkers(a, dir, uid, mark)) return pids;
  for (auto& p : processesWorkingIn(dir, uid, mark)) pids.push_back(p.PID);
  if (pids.empty()) return pids;
  if (uid == geteuid()) {
    for (pid_t p : pids) kill(p, SIGKILL);
  } else {
    struct stat st{};
    gid_t gid = lstat(dir.c_str(), &st) == 0 ? st.st_gid : gid_t(65534);
    signalAsAccount(uid, gid, pids, SIGKILL);
  }
  return pids;
}

// The processes of `pids` that still run.
std::vector<pid_t> stillRunning(const std::vector<pid_t>& pids) {
  std::vector<pid_t> left;
  for (pid_t p : pids)
    if (processRuns(p)) left.push_back(p);
  return left;
}

// "<pid> (<command line>)" for the log.
std::string describeProcess(pid_t pid) {
  for (auto& p : listProcs())
    if (p.PID == pid) return sprintf_("%d (%s)", int(pid), p.Args.substr(0, 200).c_str());
  return std::to_string(pid);
}

}  // namespace

SiteHalt::SiteHalt(App& a, const std::string& name, const std::string& dir) : a_(a), name_(name) {
  DevState& st = devState(a);
  std::vector<SiteRun> runs;
  std::shared_ptr<DevProc> dev;
  {
    std::lock_guard<std::mutex> l(st.mu);
    st.halted[name]++;
    for (auto& r : st.runs[name])
      if (auto run = r.run.lock(); run && !run->ended()) runs.push_back(r);
    if (auto it = st.procs.find(name); it != st.procs.end()) dev = it->second;
  }
  // A new-site job's next tool would run in the moved folder.
  theJob().cancel(name);
  std::vector<pid_t> ended;
  auto add = [&ended](const std::vector<pid_t>& more) { ended.insert(ended.end(), more.begin(), more.end()); };
  for (auto& r : runs)
    if (auto run = r.run.lock()) add(endRun(*run, r.account));
  // The one found above: looked up again, it may have left the table already.
  if (dev) add(endDevServer(a, name, dev));
  add(endStrays(a, dir));
  // What was ended must be gone, and every install, build and dev server's
  // start has let go of the site's busy word; their output no longer counts,
  // since a process that left their session may hold it for good.
  auto deadline = std::chrono::steady_clock::now() + kHaltLimit;
  std::vector<pid_t> left = stillRunning(ended);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = stillRunning(ended);
  }
  std::unique_lock<std::mutex> l(st.mu);
  bool idle = st.changed.wait_until(l, deadline, [&] { return !st.busy.count(name) && !st.procs.count(name); });
  l.unlock();
  for (pid_t p : left) a.log("sites", "warn", name + ": process " + describeProcess(p) + " still runs after it was ended.");
  if (!left.empty() || !idle)
    err = "couldn't stop what runs for " + name + " (its dev server, an npm install or a build). Try again in a moment.";
}

SiteHalt::~SiteHalt() {
  DevState& st = devState(a_);
  std::lock_guard<std::mutex> l(st.mu);
  if (--st.halted[name_] <= 0) st.halted.erase(name_);
}
