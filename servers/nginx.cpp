// Nginx's start and stop hooks and the reload of a running Nginx after the
// sites changed. Nginx runs in the foreground as the launcher's child and
// hands PHP to a FastCGI pool.
#include "servers/nginx.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/process.h"
#include "core/text.h"
#include "core/versions.h"
#include "servers/launcher.h"
#include "servers/module.h"
#include "servers/nginx_conf.h"
#include "servers/pools.h"
#include "servers/servers.h"
#include "servers/skeleton.h"
#include "servers/worker_user.h"
#include "sites/sites.h"

namespace {

// A start and a reload each rewrite, test and act on the configuration; one at a time.
std::mutex nginxControlMu;

std::string firstLineOf(const std::string& s) { return s.substr(0, s.find('\n')); }

// Runs the Nginx program with the common arguments and `extra`.
RunResult runNginx(Module& m, const std::vector<std::string>& extra, std::chrono::seconds limit) {
  std::vector<std::string> argv = {m.Exe()};
  for (auto& arg : nginxArgs(m)) argv.push_back(arg);
  argv.insert(argv.end(), extra.begin(), extra.end());
  // A start, test or reload sees the environment the workers are given.
  EnvMap env = EnvMap::fromList(m.a->accountEnv());
  return runProgram(argv, limit, &env, m.a->Root, true);
}

bool ranCleanly(const RunResult& r) { return r.started && !r.timedOut && r.exitCode == 0; }

std::string runOutput(const RunResult& r) { return trimSpace(r.started ? r.out : r.err); }

// Whether this start serves HTTPS; says why not when something is in the way.
bool nginxHTTPS(App& a, const Settings& s, int httpsPort) {
  if (!s.HTTPS) return false;
  if (std::string busy = portFree("Nginx HTTPS", httpsPort, s.AllowLAN); !busy.empty()) {
    a.log("nginx", "warn", firstLineOf(busy) + " Starting without HTTPS.");
    return false;
  }
  if (std::string err = ensureSiteCert(a); !err.empty()) {
    a.log("nginx", "warn", "Couldn't make the HTTPS certificate: " + err);
    return false;
  }
  return true;
}

// Nginx's prefix and the folders in it are made and checked by the panel:
// its master runs as root and hands the temporary folders to its workers,
// following whatever stands at their names. Under root those are made the
// workers' own right away; the rest stays root's.
std::string makeNginxFolders(App& a) {
  std::string prefix = a.path("tmp/nginx");
  if (std::string err = ensureOwnFolder(prefix, 0755, Misplaced::remove); !err.empty()) return err;
  for (const char* d : {"logs", "temp"})
    if (std::string err = ensureOwnFolder(joinPath(prefix, d), 0755, Misplaced::remove); !err.empty()) return err;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  mode_t mode = 0755;
  if (runningAsRoot()) {
    WorkerAccount w = nginxWorker();
    if (!workerIds(w, uid, gid)) return "the account " + w.user + " isn't known to this system";
    mode = 0700;
  }
  for (const char* d : {"body", "proxy", "fastcgi", "uwsgi", "scgi"})
    if (std::string err = ensureFolderOf(joinPath(prefix, d), uid, gid, mode, Misplaced::remove); !err.empty())
      return err;
  return "";
}

std::string address(const char* scheme, int port, int defaultPort) {
  if (port == defaultPort) return std::string(scheme) + "://localhost";
  return sprintf_("%s://%s:%d", scheme, "localhost", port);
}

}  // namespace

bool nginxTakesErrorLogFlag(const std::string& version) {
  return !version.empty() && !naturalLess(version, "1.19.5");
}

std::vector<std::string> nginxArgs(const Module& m) {
  std::vector<std::string> args = {"-p", m.a->path("tmp/nginx") + "/", "-c", m.a->path("config/nginx.conf")};
  if (nginxTakesErrorLogFlag(m.version())) {
    args.push_back("-e");
    args.push_back(m.a->path("logs/nginx_error.log"));
  }
  return args;
}

std::string nginxTest(Module& m) {
  auto r = runNginx(m, {"-t", "-q"}, std::chrono::seconds(15));
  if (ranCleanly(r)) return "";
  return "Nginx's configuration test failed:\n" + runOutput(r);
}

bool nginxSignal(Module& m, const std::string& sig, std::string& out) {
  auto r = runNginx(m, {"-s", sig}, std::chrono::seconds(10));
  out = ranCleanly(r) ? "" : runOutput(r);
  return ranCleanly(r);
}

std::string nginxRunningMessage(const Settings& s, bool https) {
  auto [http, tls] = nginxPorts(s);
  std::string msg = "Nginx is running: " + address("http", http, 80);
  if (https) msg += " and " + address("https", tls, 443);
  return msg;
}

std::string nginxSitesMessage(const Settings& s) {
  int http = nginxPorts(s).first;
  return "Your sites are at <name>." + s.TLD + (http == 80 ? "" : sprintf_(":%d", http)) + " on Nginx.";
}

// Makes sure the PHP pool runs (a pool problem is only a warning) and writes
// nginx.conf for it; "" or the write error.
static std::string poolAndConf(App& a, const Settings& s, bool https) {
  std::string poolErr;
  std::vector<int> pool = ensurePool(a, "", poolErr);
  if (!poolErr.empty()) a.log("nginx", "warn", poolErr);
  std::string writeErr;
  writeNginxConf(a, s, pool, https, writeErr);
  return writeErr;
}

std::string nginxStart(Module& m) {
  App& a = *m.a;
  std::lock_guard<std::mutex> control(nginxControlMu);
  Settings s = a.S();
  auto [http, httpsPort] = nginxPorts(s);
  if (std::string err = portFree("Nginx", http, s.AllowLAN); !err.empty()) return err;
  if (std::string bad = ensureSkeleton(a); !bad.empty()) return bad;
  bool https = nginxHTTPS(a, s, httpsPort);
  if (std::string err = makeNginxFolders(a); !err.empty()) return "Couldn't prepare Nginx's folders: " + err;
  std::string writeErr = poolAndConf(a, s, https);
  if (!writeErr.empty()) {
    // Like a failed test or launch, a start that ends here leaves no pool behind.
    webServerStopped(a, "nginx");
    return "Couldn't write the Nginx config: " + writeErr;
  }
  if (std::string err = nginxTest(m); !err.empty()) {
    webServerStopped(a, "nginx");
    return err;
  }
  unlink(a.path("logs/nginx.pid").c_str());
  a.log("nginx", "info", sprintf_("Starting Nginx on port %d…", http));
  if (std::string err = startServer(m, nginxArgs(m), http, "nginx_console.log", std::chrono::seconds(10)); !err.empty()) {
    webServerStopped(a, "nginx");
    return err;
  }
  a.log("nginx", "ok", nginxRunningMessage(s, https));
  if (!sites(a).empty()) a.log("nginx", "info", nginxSitesMessage(s));
  return "";
}

void nginxStop(Module& m) {
  std::string ignored;
  nginxSignal(m, "quit", ignored);
  for (int i = 0; i < 50 && m.Running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  webServerStopped(*m.a, "nginx");
}

void reloadNginx(App& a, const std::string& why) {
  Module* m = a.module("nginx");
  if (!m || !m->Running()) return;
  {
    std::lock_guard<std::mutex> control(nginxControlMu);
    a.log("nginx", "info", why + " Reloading Nginx…");
    Settings s = a.S();
    bool https = s.HTTPS && sslReady(a);
    std::string writeErr = poolAndConf(a, s, https);
    if (!writeErr.empty()) {
      a.log("nginx", "error", "Couldn't write the Nginx config: " + writeErr);
      return;
    }
    if (std::string err = nginxTest(*m); !err.empty()) {
      a.log("nginx", "error", err);
      return;
    }
    std::string out;
    if (nginxSignal(*m, "reload", out)) return;
    a.log("nginx", "warn", "Reload failed, restarting: " + out);
  }
  // The restart takes the control lock itself, through the start hook.
  if (m->Stop()) m->Start();
}
