// Finding Node.js and npm, and running npm for a site: its own process group,
// one pipe for both output streams, and the output streamed into the site's log.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/layout.h"
#include "core/text.h"
#include "servers/launcher.h"
#include "sites/dev_state.h"
#include "sites/jsdev.h"
#include "sites/line_reader.h"

// ---- The shared state ----

void DevProc::markDone() {
  // Sets done_ under the lock and wakes every thread blocked in waitDone, so a waiter checking its
  // predicate can't miss the wake-up.
  std::lock_guard<std::mutex> l(mu_);
  done_ = true;
  cv_.notify_all();
}

bool DevProc::isDone() {
  std::lock_guard<std::mutex> l(mu_);
  return done_;
}

bool DevProc::waitDone(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  // True once done_ is set within d, false on timeout; the predicate also covers spurious wake-ups
  // and a markDone that came before the wait.
  return cv_.wait_for(l, d, [this] { return done_; });
}

// Keeps one DevState per App root, made on first request. The unique_ptr keeps each returned
// reference valid as the map grows. This mutex guards only the lookup; the state has its own mu.
DevState& devState(const App& a) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<DevState>> all;
  std::lock_guard<std::mutex> l(mu);
  auto& s = all[a.Root];
  if (!s) s = std::make_unique<DevState>();
  return *s;
}

// ---- Node.js and npm ----

std::string nodeExe(const App& a) {
  // Search order: the panel's own node under its root, then PATH, then Homebrew's opt/node.
  // Returns "" when none is found.
  std::string own = a.path("node/bin/node");
  if (fileExists(own)) return own;
  std::string onPath = lookPath("node");
  if (!onPath.empty()) return onPath;
  std::string prefix = brewPrefix();
  if (!prefix.empty() && fileExists(prefix + "/opt/node/bin/node")) return prefix + "/opt/node/bin/node";
  return "";
}

std::string npmCLIFrom(const std::string& node, const std::vector<std::string>& fixed, const std::string& npmOnPath) {
  std::string d = dirName(node);
  // npm-cli.js is looked for beside node and in ../lib/node_modules, then in the fixed paths. The
  // first that exists wins.
  std::vector<std::string> candidates = {joinPath(d, "node_modules/npm/bin/npm-cli.js"),
                                         absPath(joinPath(d, "../lib/node_modules/npm/bin/npm-cli.js"))};
  candidates.insert(candidates.end(), fixed.begin(), fixed.end());
  for (auto& c : candidates)
    if (fileExists(c)) return c;
  if (npmOnPath.empty()) return "";
  // A native wrapper can't be run by node; only the script itself will do.
  std::string real = realPath(npmOnPath);
  return endsWith(real, ".js") ? real : "";
}

std::string npmCLI(const std::string& node) {
  return npmCLIFrom(node, {"/usr/lib/node_modules/npm/bin/npm-cli.js", "/usr/share/nodejs/npm/bin/npm-cli.js"},
                    lookPath("npm"));
}

std::string nodeVersion(const App& a) {
  std::string node = nodeExe(a);
  if (node.empty()) return "";
  std::string v = exeVersion(node, {"-v"}, R"(v?(\d+\.\d+\.\d+))");
  // If what comes back still starts with "v", it is dropped, so "v20.1.0" gives "20.1.0".
  if (startsWith(v, "v")) v.erase(0, 1);
  return v;
}

EnvMap nodeEnv(const App& a, const std::string& node, const SiteAccount& as) {
  EnvMap env = EnvMap::fromList(a.panelEnv());
  setAccountEnv(as, env);
  const std::string* path = env.get("PATH");
  // Node's own folder goes first on PATH, so scripts that call node or npm get this same install.
  env.set("PATH", dirName(node) + ":" + (path ? *path : ""));
  // Keeps the output plain and quiet: no browser opened, no colour codes, no update or funding
  // notices.
  env.set("BROWSER", "none");
  env.set("FORCE_COLOR", "0");
  env.set("NO_UPDATE_NOTIFIER", "1");
  env.set("npm_config_update_notifier", "false");
  env.set("npm_config_fund", "false");
  return env;
}

// ---- One npm run ----

struct NpmRun::Exit {
  // Shared by the NpmRun and its waiter thread through a shared_ptr, so it outlives whichever of
  // them ends first. code stays -1 until the child is reaped.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  int code = -1;
};

int NpmRun::wait() {
  std::unique_lock<std::mutex> l(exit->mu);
  // Blocks until the waiter thread has reaped the child.
  exit->cv.wait(l, [this] { return exit->ended; });
  return exit->code;
}

bool NpmRun::ended() {
  std::lock_guard<std::mutex> l(exit->mu);
  return exit->ended;
}

NpmRun::~NpmRun() {
  // The read end stays open for the run's whole life, because pumpOutput reads from it.
  if (out >= 0) close(out);
}

std::shared_ptr<NpmRun> runNpm(const App& a, const std::string& dir, const std::vector<std::string>& args,
                               const EnvMap* extra, const SiteAccount& as, std::string& err) {
  std::string node = nodeExe(a);
  if (node.empty()) {
    err = "Node.js isn't installed. Install it on the Components tab.";
    return nullptr;
  }
  std::string cli = npmCLI(node);
  if (cli.empty()) {
    err = "npm wasn't found next to Node.js. Reinstall Node.js from Components.";
    return nullptr;
  }
  EnvMap env = nodeEnv(a, node, as);
  // The caller's extra variables are set last, so they override the panel's.
  if (extra)
    for (auto& [k, v] : extra->vars) env.set(k, v);
  // Node runs npm-cli.js itself, so only a .js npm found by npmCLI will do.
  std::vector<std::string> argv = {node, cli};
  argv.insert(argv.end(), args.begin(), args.end());
  return startPiped(argv, env, dir, err, as);
}

std::shared_ptr<NpmRun> runSiteNpm(App& a, const std::string& name, const std::string& dir,
                                   const std::vector<std::string>& args, const EnvMap* extra, const SiteAccount& as,
                                   std::string& err) {
  auto run = runNpm(a, dir, args, extra, as, err);
  // Recording the run lets the site's runs be found and ended later.
  if (run) keepSiteRun(a, name, run, as);
  return run;
}

void keepSiteRun(App& a, const std::string& name, const std::shared_ptr<NpmRun>& run, const SiteAccount& as) {
  DevState& st = devState(a);
  bool halted = false;
  {
    std::lock_guard<std::mutex> l(st.mu);
    auto& list = st.runs[name];
    // Drops entries whose run no longer exists, so the list doesn't grow with every run.
    std::erase_if(list, [](const SiteRun& r) { return r.run.expired(); });
    list.push_back({run, run->pid, as});
    halted = st.halted.count(name) > 0;
  }
  // endRun is called after st.mu is released.
  if (halted) endRun(*run, as);
}

std::shared_ptr<NpmRun> startPiped(const std::vector<std::string>& argv, const EnvMap& env, const std::string& dir,
                                   std::string& err, const SiteAccount& as) {
  int fds[2];
  // Both ends close on exec, so they don't leak into other processes the panel starts.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    err = errnoText(errno);
    return nullptr;
  }
  SpawnSpec launch;
  launch.argv = argv;
  launch.env = &env;
  launch.dir = dir;
  launch.user = as.user;
  launch.group = as.group;
  // stdout and stderr share one write end, so the reader gets a single stream in the order it was
  // written.
  launch.stdoutFd = fds[1];
  launch.stderrFd = fds[1];
  pid_t pid = spawnProcess(launch, err);
  // Only the child writes: the reader sees the end once the child's tree has let go.
  close(fds[1]);
  if (pid < 0) {
    // spawnProcess has already set err; the read end would otherwise leak.
    close(fds[0]);
    return nullptr;
  }
  auto run = std::make_shared<NpmRun>();
  run->pid = pid;
  run->out = fds[0];
  run->exit = std::make_shared<NpmRun::Exit>();
  // The thread holds only the pid and the Exit, not the NpmRun, so the run may be destroyed before
  // the child ends.
  std::thread([pid, ex = run->exit] {
    int st = 0;
    pid_t r;
    // Retries a waitpid cut short by a signal.
    while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> l(ex->mu);
    // The exit status counts only for a normal exit. A child killed by a signal, or a failed
    // waitpid, gives -1.
    ex->code = (r == pid && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    ex->ended = true;
    ex->cv.notify_all();
  }).detach();
  return run;
}

// ---- Streaming the output ----

namespace {

const RE2& ansiRe() {
  // Removes terminal escape sequences such as the colour code "\x1b[32m".
  static const RE2 re(R"(\x1b\[[0-9;?]*[A-Za-z])");
  return re;
}
const RE2& notableRe() {
  static const RE2 re(R"((?i)(error|failed|ready|local:|compiled|built in|warning|vulnerabilit|added \d+ package|up to date))");
  return re;
}
const RE2& failRe() {
  // Whole words only: "errors" doesn't match, "2 failed" does.
  static const RE2 re(R"((?i)\b(error|failed)\b)");
  return re;
}

}  // namespace

void pumpOutput(App& a, const std::string& name, NpmRun& run, const std::string& logFile, int max) {
  // O_NOFOLLOW makes a link at the log's name fail the open instead of being written through. A
  // failed open only costs the file copy.
  int file = open(a.path("logs/" + logFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  LineReader r{run.out, &run.abandoned};
  std::string line;
  int shown = 0;
  while (r.next(line)) {
    RE2::GlobalReplace(&line, ansiRe(), "");
    line = trimSpace(line);
    if (file >= 0) {
      std::string out = line + "\n";
      if (write(file, out.data(), out.size()) < 0) {
        // The file copy is lost; the activity log still gets the notable lines.
      }
    }
    // Every line goes to the file. Only non-empty notable lines, at most max per run, reach the
    // activity log.
    if (line.empty() || shown >= max || !RE2::PartialMatch(line, notableRe())) continue;
    // Keeps the tail: a 350-character line shows its last 200, characters 150 to 349.
    std::string shownText = line.size() > 200 ? line.substr(line.size() - 200) : line;
    a.log("node", RE2::PartialMatch(line, failRe()) ? "warn" : "info", name + ": " + shownText);
    shown++;
  }
  if (file >= 0) close(file);
}

// ---- Per-site actions ----

Site jsSite(const App& a, const std::string& name, std::string& err) {
  err.clear();
  for (auto& s : sites(a)) {
    if (s.Name != name) continue;
    // The site is still returned with err set, so callers must check err first.
    if (!isJSKind(s.Kind)) err = name + " isn't a JavaScript project (no package.json)";
    return s;
  }
  err = "no site called " + name;
  return {};
}

bool setDevBusy(const App& a, const std::string& name, const std::string& word) {
  DevState& st = devState(a);
  std::lock_guard<std::mutex> l(st.mu);
  // An empty word clears the mark and wakes threads waiting on changed.
  if (word.empty()) {
    st.busy.erase(name);
    st.changed.notify_all();
    return true;
  }
  // A site being deleted takes no new work.
  if (st.busy.count(name) || st.halted.count(name)) return false;
  // The word is the text shown for the busy site.
  st.busy[name] = word;
  return true;
}

// Clears the busy mark on every way out of the scope, early returns included.
BusyRelease::~BusyRelease() { setDevBusy(a, name, ""); }

std::string devLogName(const std::string& name) { return "dev-" + slugify(name) + ".log"; }

std::string npmInstallLocked(App& a, const std::string& name, const std::string& dir, const SiteAccount& as) {
  a.log("node", "info", name + ": npm install…");
  std::vector<std::string> args = {"install", "--no-audit"};
  // A clean install exactly from the lock file when nothing is installed yet.
  if (projectHasFile(dir, "package-lock.json") && !projectHasFolder(dir, "node_modules"))
    args = {"ci", "--no-audit"};
  std::string err;
  auto run = runSiteNpm(a, name, dir, args, nullptr, as, err);
  if (!run) {
    a.log("node", "error", name + ": " + err);
    return err;
  }
  // Returns once the pipe ends; wait then collects the exit code. All the output goes to the dev
  // log, and at most 8 notable lines reach the activity log.
  pumpOutput(a, name, *run, devLogName(name), 8);
  int code = run->wait();
  if (code == 0) {
    a.log("node", "ok", name + ": packages installed.");
    return "";
  }
  a.log("node", "error",
        sprintf_("%s: npm %s failed (code %d). See logs/%s.", name.c_str(), args[0].c_str(), code,
                 devLogName(name).c_str()));
  return "npm " + args[0] + " failed";
}

std::string npmInstall(App& a, const std::string& name) {
  std::string err;
  Site s = jsSite(a, name, err);
  if (!err.empty()) return err;
  SiteAccount as;
  // The account is checked before the busy mark is taken, so a refusal leaves no mark set.
  if (std::string refused = siteAccountOf(a, s.Dir, as); !refused.empty()) {
    // The page has answered already and points to the activity log.
    a.log("node", "error", name + ": " + refused);
    return refused;
  }
  if (!setDevBusy(a, name, "Installing packages…")) return name + " is busy";
  BusyRelease release{a, name};
  return npmInstallLocked(a, name, s.Dir, as);
}

namespace {

bool servesBuild(const std::string& kind) {
  // The kinds whose built folder the build message points to, when builtDir finds one.
  return kind == "vue" || kind == "vite" || kind == "react" || kind == "svelte";
}

void runBuild(App& a, const Site& s, const SiteAccount& as) {
  // jsBuild took the busy mark in the calling thread; this releases it when the build thread ends.
  BusyRelease release{a, s.Name};
  // Installs first only when node_modules is missing; a failed install ends the build.
  if (!projectHasFolder(s.Dir, "node_modules") && !npmInstallLocked(a, s.Name, s.Dir, as).empty()) return;
  a.log("node", "info", s.Name + ": npm run build…");
  std::string err;
  auto run = runSiteNpm(a, s.Name, s.Dir, {"run", "build"}, nullptr, as, err);
  if (!run) {
    a.log("node", "error", s.Name + ": " + err);
    return;
  }
  // Timing starts after the spawn and covers reading the output and waiting.
  auto began = std::chrono::steady_clock::now();
  pumpOutput(a, s.Name, *run, devLogName(s.Name), 8);
  int code = run->wait();
  if (code != 0) {
    a.log("node", "error",
          sprintf_("%s: the build failed (code %d). See logs/%s.", s.Name.c_str(), code, devLogName(s.Name).c_str()));
    return;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // %.0f rounds, so 12.6 seconds shows as "13s".
  std::string msg = sprintf_("%s: built in %.0fs.", s.Name.c_str(), secs);
  if (servesBuild(jsKind(s.Dir)) && !builtDir(s.Dir).empty())
    msg += " With the dev server stopped, " + s.URL + " serves the build.";
  a.log("node", "ok", msg);
}

}  // namespace

std::string jsBuild(App& a, const std::string& name) {
  std::string err;
  Site s = jsSite(a, name, err);
  if (!err.empty()) return err;
  // Checked before the busy mark, so a project without a build script is refused without marking
  // the site busy.
  if (!readPackageJSON(s.Dir).scripts.count("build")) return name + " has no \"build\" script in package.json";
  SiteAccount as;
  if (std::string refused = siteAccountOf(a, s.Dir, as); !refused.empty()) return refused;
  // Taken in the calling thread, so a second request is refused at once. The Site and the account
  // are copied into the thread.
  if (!setDevBusy(a, name, "Building…")) return name + " is busy";
  App* app = &a;
  std::thread([app, s, as] { runBuild(*app, s, as); }).detach();
  return "";
}
