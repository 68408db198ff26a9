#include "servers/module.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "servers/launcher.h"
#include "servers/server_account.h"
#include "servers/servers.h"
#include "sites/sites.h"

std::string Module::Exe() const {
  std::string p = exe ? exe(a->layout()) : "";
  return fileExists(p) ? p : "";
}

std::string Module::markerPath() const { return joinPath(a->Root, conf); }

uid_t Module::accountUid() const { return account ? account() : geteuid(); }

std::vector<int> Module::pids(const std::vector<Proc>& procs) const {
  std::string needle = markerPath();
  uid_t owner = accountUid();
  std::vector<int> out;
  if (owner == uid_t(-1)) return out;
  // Processes that name the marker: those of the server's account are the
  // server; the others only as descendants of those (Apache's and Nginx's
  // workers, which a root master switched to the worker account).
  std::map<int, std::vector<int>> othersByParent;
  for (auto& p : procs) {
    if (p.Args.empty() || !contains(p.Args, needle)) continue;
    if (p.UID == owner) out.push_back(p.PID);
    else othersByParent[p.PPID].push_back(p.PID);
  }
  for (size_t i = 0; i < out.size(); i++) {
    auto it = othersByParent.find(out[i]);
    if (it == othersByParent.end()) continue;
    std::vector<int> children = std::move(it->second);
    othersByParent.erase(it);
    out.insert(out.end(), children.begin(), children.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Module::Running() const { return !pids(listProcs()).empty(); }

std::string Module::busyWord() const {
  std::lock_guard<std::mutex> l(mu_);
  return busy_;
}

void Module::check(const ProcSnapshot& snapshot) {
  bool running = !pids(snapshot.procs).empty();
  bool vanished = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!busy_.empty()) return;
    // Taken before the last start or stop ended: it may lack a server that
    // has started since, or hold one that has stopped.
    if (snapshot.stamp < settledAt_) return;
    vanished = wasRunning_ && !running;
    wasRunning_ = running;
  }
  // Logged outside the module lock; the log takes the App's leaf lock only.
  if (vanished) {
    a->log(ID, "error", Name + " stopped by itself.");
    logTail();
  }
}

void Module::logTail() {
  if (errorLog.empty()) return;
  for (auto& line : tailLines(a->path("logs/" + errorLog), 6)) a->log(ID, "error", "  " + line);
}

bool Module::setBusy(const std::string& word) {
  std::lock_guard<std::mutex> l(mu_);
  if (!word.empty() && !busy_.empty()) return false;
  busy_ = word;
  return true;
}

// The list is kept as the App's snapshot before the busy word clears: whoever
// reads the status once the start or stop is over reads it from this list or
// a later one, never from a monitor pass that began before the end.
void Module::settle(std::optional<bool> running) {
  ProcSnapshot now = a->freshProcs();
  bool up = running ? *running : !pids(now.procs).empty();
  std::lock_guard<std::mutex> l(mu_);
  busy_.clear();
  wasRunning_ = up;
  settledAt_ = now.stamp;
}

bool Module::Start() {
  if (!setBusy("starting")) return false;
  // Once the panel is quitting no server starts: one started now (by a site
  // restart halfway through, say) would outlive the panel's stop of them all.
  if (a->quit.closed()) {
    settle(std::nullopt);
    return false;
  }
  bool ok = false;
  if (Running()) {
    a->log(ID, "info", Name + " is already running.");
    ok = true;
  } else if (Exe().empty()) {
    a->log(ID, "error", Name + " isn't installed yet. Open Components and click Install.");
  } else {
    std::string err = start ? start(*this) : Name + " can't be started by this panel yet.";
    if (err.empty()) {
      ok = true;
    } else {
      auto lines = split(trimSpace(err), "\n");
      for (size_t i = 0; i < lines.size() && i < 13; i++) a->log(ID, "error", lines[i]);
    }
  }
  settle(ok);
  return ok;
}

bool Module::Stop() {
  if (!setBusy("stopping")) return false;
  auto done = [this](bool result) {
    settle(std::nullopt);
    return result;
  };
  if (!Running()) return done(true);
  a->log(ID, "info", "Stopping " + Name + "…");
  if (stop) stop(*this);
  // Every look signals what it finds for the first time: a server that
  // handed over to a child it forked after the first look (Apache detaching
  // right after its start) is asked to end too, instead of being killed.
  std::set<int> signalled;
  auto signalNew = [&] {
    auto found = pids(listProcs());
    for (int pid : found)
      if (signalled.insert(pid).second) kill(pid, SIGTERM);
    return !found.empty();
  };
  for (int i = 0; i < 80 && signalNew(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto left = pids(listProcs());
  if (!left.empty()) killTree(left);
  for (int i = 0; i < 50; i++) {
    if (!Running()) {
      a->log(ID, "ok", Name + " stopped.");
      return done(true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  a->log(ID, "error", Name + " didn't stop. Try again, or end it with your system's task manager.");
  return done(false);
}

std::string Module::version() const {
  std::string exePath = Exe();
  if (exePath.empty()) return "";
  static const std::map<std::string, std::pair<std::string, std::string>> probes = {
      {"mysql", {"--version", R"(Ver (\d+\.\d+\.\d+(?:-MariaDB)?))"}},
      {"nginx", {"-v", R"(nginx/(\d+\.\d+\.\d+))"}},
      {"redis", {"--version", R"(v=(\d+\.\d+\.\d+))"}},
      {"apache", {"-v", R"(Apache/(\S+))"}},
      {"postgres", {"--version", R"(PostgreSQL\) (\d+(?:\.\d+)?))"}},
  };
  auto it = probes.find(ID);
  if (it == probes.end()) return "";
  return exeVersion(exePath, {it->second.first}, it->second.second);
}

void killTree(const std::vector<int>& pids) {
  std::map<int, std::vector<int>> children;
  for (auto& p : listProcs()) children[p.PPID].push_back(p.PID);
  std::set<int> handled;
  std::function<void(int)> killOne = [&](int pid) {
    if (handled.count(pid)) return;
    handled.insert(pid);
    auto it = children.find(pid);
    if (it != children.end())
      for (int c : it->second)
        if (c != pid) killOne(c);
    kill(pid, SIGKILL);
  };
  for (int pid : pids) killOne(pid);
}

std::vector<std::shared_ptr<Module>> newModules(App& a) {
  auto make = [&a](std::string id, std::string name, std::string conf, std::string errorLog, std::string workDir) {
    auto m = std::make_shared<Module>();
    m->ID = std::move(id);
    m->Name = std::move(name);
    m->a = &a;
    m->conf = std::move(conf);
    m->errorLog = std::move(errorLog);
    m->workDir = std::move(workDir);
    return m;
  };
  auto apache = make("apache", "Apache", "config/httpd.conf", "apache_error.log", "");
  apache->exe = [](const Layout& l) { return l.ApacheExe; };
  apache->ports = [](const Settings& s) { return std::vector<int>{int(s.ApachePort)}; };
  auto nginx = make("nginx", "Nginx", "config/nginx.conf", "nginx_error.log", "");
  nginx->exe = [](const Layout& l) { return l.NginxExe; };
  nginx->ports = [](const Settings& s) { return std::vector<int>{nginxPorts(s).first}; };
  auto mysql = make("mysql", "MySQL", "config/my.ini", "mysql_error.log", "");
  mysql->exe = [](const Layout& l) { return l.MariaD; };
  mysql->ports = [](const Settings& s) { return std::vector<int>{int(s.MySQLPort)}; };
  mysql->account = serverAccountUid;
  auto redis = make("redis", "Redis", "config/redis.conf", "redis.log", a.Root);
  redis->exe = [](const Layout&) { return redisServerExe(); };
  redis->ports = [](const Settings& s) { return std::vector<int>{redisPort(s)}; };
  redis->account = serverAccountUid;
  auto pg = make("postgres", "PostgreSQL", "data/postgres", "postgres_console.log", a.Root);
  pg->exe = [](const Layout&) { return pgTool("postgres"); };
  pg->ports = [](const Settings& s) { return std::vector<int>{pgPort(s)}; };
  std::vector<std::shared_ptr<Module>> mods = {apache, nginx, mysql, redis, pg};
  attachServerHooks(mods);
  return mods;
}

nlohmann::ordered_json Module::info() const {
  std::string busy = busyWord();
  auto ids = pids(a->currentProcs());
  std::string status = ids.empty() ? "stopped" : "running";
  if (!busy.empty()) status = busy;
  std::string exePath = Exe();
  if (status == "stopped" && exePath.empty()) status = "missing";
  Settings s = a->S();
  std::vector<int> ports = this->ports ? this->ports(s) : std::vector<int>{};
  if (status == "running" && s.HTTPS && sslReady(*a)) {
    if (ID == "apache") ports.push_back(int(s.HTTPSPort));
    if (ID == "nginx") ports.push_back(nginxPorts(s).second);
  }
  Json j = Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["status"] = status;
  j["pids"] = ids;
  j["ports"] = ports;
  j["installed"] = !exePath.empty();
  j["version"] = version();
  j["memMB"] = ids.empty() ? 0.0 : memoryMB(ids);
  return j;
}
