#include "servers/pools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/net.h"
#include "core/process.h"
#include "core/text.h"
#include "core/versions.h"
#include "servers/launcher.h"
#include "servers/module.h"
#include "servers/phpini.h"
#include "servers/worker_folders.h"
#include "servers/worker_user.h"

namespace {

// One running pool: its process recogniser and the ports it answers on.
struct PhpPool {
  std::shared_ptr<Module> mod;
  std::vector<int> ports;
};

std::mutex poolsMu;       // guards `poolRegistry`; never held while processes are touched
std::mutex poolStartMu;   // one pool start (or reuse test) at a time
std::map<std::string, PhpPool> poolRegistry;

std::string poolKey(const PHPInstall& in) { return in.Main ? "" : in.Branch; }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool poolHealthy(const PhpPool& p) {
  if (!p.mod || p.ports.empty() || !p.mod->Running()) return false;
  bool all = true;
  for (int port : p.ports) all = waitPort(port) && all;  // every port is probed
  return all;
}

// The pool's own php.ini is a copy of the main one, taken at every pool start.
void refreshPoolIni(App& a, const PHPInstall& in) {
  if (std::string err = writePHPIni(a); !err.empty()) a.log("php", "warn", "Couldn't update php.ini: " + err);
  mkdirAll(dirName(in.Ini), 0755);
  std::string main = joinPath(a.layout().PHPIniDir, "php.ini");
  std::string text;
  if (readFile(main, text)) {
    // The pool runs as the worker account under root, which writes into a
    // folder of its own; php.ini keeps root's tmp/ for the PHP tools the panel runs.
    if (std::string own = webPHPTempDir(a); !own.empty())
      text = setPHPWritePaths(text, own, contains(text, "\r\n") ? "\r\n" : "\n");
    writeFileAtomic(in.Ini, text, 0644, false);
  } else if (!pathExists(in.Ini)) {
    writeFileAtomic(in.Ini, "; PHP settings for FastCGI\n", 0644, false);
  }
}

// One launched php-cgi parent; `ended` turns true once it has exited.
struct PoolProcess {
  pid_t pid = -1;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

PoolProcess launchPoolProcess(App& a, const PHPInstall& in, int port, int logFd, std::string& err) {
  EnvMap env = EnvMap::fromList(a.accountEnv());
  env.set("PHPRC", dirName(in.Ini));
  env.set("PHP_FCGI_MAX_REQUESTS", "0");
  env.set("PHP_FCGI_CHILDREN", "4");
  SpawnSpec launch;
  launch.argv = {in.CGI, "-b", sprintf_("127.0.0.1:%d", port), "-c", in.Ini};
  launch.env = &env;
  launch.dir = a.Root;
  if (runningAsRoot()) {
    // Site code must not run with root's rights; Apache's workers don't either.
    WorkerAccount w = apacheWorker();
    launch.user = w.user;
    launch.group = w.group;
  }
  if (logFd >= 0) {
    launch.stdoutFd = logFd;
    launch.stderrFd = logFd;
  }
  PoolProcess proc;
  proc.pid = spawnProcess(launch, err);
  if (proc.pid < 0) return proc;
  // Reaped here, so it never lingers as a zombie and its end is known.
  std::thread([pid = proc.pid, ended = proc.ended] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *ended = true;
  }).detach();
  return proc;
}

// php-cgi's parent replaces a worker the moment it dies, so a plain kill,
// children first, can leave a fresh worker behind. Frozen first, the parent
// can't fork any more.
void killPool(const std::vector<int>& pids) {
  if (pids.empty()) return;
  for (int pid : pids) kill(pid, SIGSTOP);
  killTree(pids);
}

enum class Listener { Pool, Other, Unseen };

// Who listens on the port, by the port table. A port table that lists nothing
// at all (no tool to read it) can't tell, so the pool gets the benefit.
Listener listenerOf(int port, const Module& mod) {
  auto table = listeningPorts();
  if (table.empty()) return Listener::Pool;
  auto ours = mod.pids(listProcs());
  bool other = false;
  for (auto& use : table) {
    if (use.Port != port || use.PID <= 0) continue;
    if (std::find(ours.begin(), ours.end(), use.PID) != ours.end()) return Listener::Pool;
    other = true;
  }
  return other ? Listener::Other : Listener::Unseen;
}

enum class Readiness { Ready, Taken, Silent };

// Probes the port up to 40 times, 100 ms apart. Another panel's pool may have
// taken the port since it was chosen, and a port check elsewhere may answer
// for a moment: only this pool's own listener makes it ready, and a php-cgi
// that ended is worth another try on the next port.
Readiness awaitPool(int port, const PoolProcess& proc, const Module& mod) {
  for (int i = 0; i < 40; i++) {
    bool ended = *proc.ended;
    if (waitPort(port)) {
      if (ended) return Readiness::Taken;
      Listener who = listenerOf(port, mod);
      if (who == Listener::Pool) return Readiness::Ready;
      if (who == Listener::Other) return Readiness::Taken;
    } else if (ended) {
      // Ended without ever answering: most often its port was held for a
      // moment by someone else when it tried to listen.
      return Readiness::Taken;
    }
    sleepMs(100);
  }
  return Readiness::Silent;
}

}  // namespace

std::vector<PHPInstall> phpInstalls(const App& a) {
  std::string v = phpVersion(a);
  if (v.empty()) return {};
  PHPInstall in;
  in.Branch = branchOf(v);
  in.Version = v;
  in.Main = true;
  in.CGI = a.layout().PHPCGI;
  in.Ini = a.path("config/fcgi/php.ini");
  return {in};
}

std::optional<PHPInstall> phpInstall(const App& a, const std::string& branch) {
  for (auto& in : phpInstalls(a))
    if (branch.empty() ? in.Main : in.Branch == branch) return in;
  return std::nullopt;
}

std::shared_ptr<Module> poolModule(App& a, const PHPInstall& in) {
  auto m = std::make_shared<Module>();
  m->ID = "php-fcgi";
  m->Name = "PHP " + in.Branch + " (FastCGI)";
  m->a = &a;
  std::string cgi = in.CGI;
  m->exe = [cgi](const Layout&) { return cgi; };
  std::string prefix = a.Root + "/";
  m->conf = startsWith(in.Ini, prefix) ? in.Ini.substr(prefix.size()) : "";
  m->ports = [](const Settings&) { return std::vector<int>{}; };
  m->errorLog = "php_error.log";
  // The pool runs as the worker account under root (see launchPoolProcess).
  if (runningAsRoot())
    m->account = [] {
      uid_t uid = 0;
      gid_t gid = 0;
      return workerIds(apacheWorker(), uid, gid) ? uid : uid_t(-1);
    };
  return m;
}

std::set<int> usedPoolPorts() {
  std::lock_guard<std::mutex> l(poolsMu);
  std::set<int> used;
  for (auto& [key, p] : poolRegistry) used.insert(p.ports.begin(), p.ports.end());
  return used;
}

std::string joinPorts(const std::vector<int>& ports) {
  std::vector<std::string> parts;
  for (int p : ports) parts.push_back(std::to_string(p));
  return join(parts, ", ");
}

bool freeLocalPort(int port) {
  std::string err;
  int fd = openListener(port, false, 1, err);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

int choosePoolPort(const std::set<int>& used, const std::function<bool(int)>& isFree) {
  for (int p = kPoolPortFirst; p < kPoolPortEnd; p++)
    if (!used.count(p) && isFree(p)) return p;
  return 0;
}

std::vector<int> ensurePool(App& a, const std::string& branch, std::string& err) {
  std::lock_guard<std::mutex> start(poolStartMu);
  err.clear();
  auto in = phpInstall(a, branch);
  if (!in) {
    err = branch.empty() ? "PHP isn't installed, so only plain files are served. Install PHP on the Components tab."
                         : "PHP " + branch + " isn't installed.";
    return {};
  }
  PhpPool current;
  {
    std::lock_guard<std::mutex> l(poolsMu);
    auto it = poolRegistry.find(poolKey(*in));
    if (it != poolRegistry.end()) current = it->second;
  }
  if (poolHealthy(current)) return current.ports;
  return startPool(a, *in, err);
}

std::vector<int> startPool(App& a, const PHPInstall& in, std::string& err) {
  err.clear();
  std::string key = poolKey(in);
  auto mod = poolModule(a, in);
  stopPool(a, key);
  if (!fileExists(in.CGI)) {
    err = "php-cgi isn't installed, so only plain files are served. Click Install on Nginx in Components (it adds php-cgi).";
    return {};
  }
  refreshPoolIni(a, in);
  preparePHPWrites(a);
  std::set<int> skipped = usedPoolPorts();
  std::string logPath = a.path("logs/php_fcgi.log");
  std::vector<int> ready;
  // A port another program took after it was found free is skipped for the
  // next one; panels starting pools at the same moment each find one this way.
  for (int attempt = 0; attempt < 10 && ready.empty(); attempt++) {
    int port = choosePoolPort(skipped, freeLocalPort);
    if (port == 0) {
      err = sprintf_("no free port for PHP between %d and %d", kPoolPortFirst, kPoolPortEnd);
      return {};
    }
    int logFd = openAppendNoFollow(logPath);
    std::string spawnErr;
    PoolProcess proc = launchPoolProcess(a, in, port, logFd, spawnErr);
    if (logFd >= 0) close(logFd);
    if (proc.pid < 0) {
      a.log("php", "warn", sprintf_("PHP %s (php-cgi) couldn't start: %s", in.Branch.c_str(), spawnErr.c_str()));
      break;
    }
    Readiness r = awaitPool(port, proc, *mod);
    if (r == Readiness::Ready) {
      ready.push_back(port);
      break;
    }
    killPool(mod->pids(listProcs()));
    if (r == Readiness::Silent) break;
    skipped.insert(port);
  }
  if (ready.empty()) {
    err = sprintf_("PHP %s (php-cgi) didn't start. See logs/php_fcgi.log.", in.Branch.c_str());
    return {};
  }
  {
    std::lock_guard<std::mutex> l(poolsMu);
    poolRegistry[key] = PhpPool{mod, ready};
  }
  a.log("php", "info", sprintf_("PHP %s is ready as FastCGI (port %s).", in.Version.c_str(), joinPorts(ready).c_str()));
  return ready;
}

void stopPool(App& a, const std::string& key) {
  PhpPool p;
  {
    std::lock_guard<std::mutex> l(poolsMu);
    auto it = poolRegistry.find(key);
    if (it == poolRegistry.end()) return;
    p = it->second;
    poolRegistry.erase(it);
  }
  auto pids = p.mod->pids(listProcs());
  if (pids.empty()) return;
  // A pool holds no state worth a polite shutdown.
  killPool(pids);
  for (int i = 0; i < 30; i++) {
    auto left = p.mod->pids(listProcs());
    if (left.empty()) break;
    killPool(left);  // a worker forked while the first kill was under way
    sleepMs(100);
  }
}

void stopPools(App& a) {
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> l(poolsMu);
    for (auto& [key, p] : poolRegistry) keys.push_back(key);
  }
  for (auto& key : keys) stopPool(a, key);
  // Pools left by an earlier run of the panel carry the same php.ini path.
  for (auto& in : phpInstalls(a)) {
    auto mod = poolModule(a, in);
    if (mod->conf.empty()) continue;  // would match every process under the root folder
    auto strays = mod->pids(listProcs());
    killPool(strays);
  }
}

void webServerStopped(App& a, const std::string& which) {
  Module* apache = a.module("apache");
  Module* nginx = a.module("nginx");
  bool apacheUp = which != "apache" && apache && apache->Running();
  bool nginxUp = which != "nginx" && nginx && nginx->Running();
  if (nginxUp) return;
  if (apacheUp) {
    stopPool(a, "");
    return;
  }
  stopPools(a);
}
