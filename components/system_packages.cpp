/*
 * Installs or upgrades a batch of server components with the system's package manager and streams
 * the run's output into the components and the activity log. installCommand turns component IDs
 * into package names from the sources layers, validates them, and builds either a Homebrew call or
 * an apt/dnf shell script run as root, through pkexec, or not at all. installSystemMode marks the
 * batch busy, spawns that command with stdout and stderr merged into one pipe, and reads lines
 * until the process ends. It then judges success from the exit code and from each component's
 * Installed() check.
 */
#include "components/system_packages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <re2/re2.h>
#include <thread>

#include "components/component.h"
#include "components/sources.h"
#include "core/app.h"
#include "core/files.h"
#include "core/outside.h"
#include "core/process.h"
#include "core/text.h"

namespace {

// Only used to test whether the layout's manager has any package list at all.
const std::vector<std::string> kSystemIDs = {"apache", "php", "mariadb", "nginx", "redis", "postgresql"};

// The distribution's own services that each component's packages bring along;
// they would hold the panel's ports, so the run switches them off.
std::vector<std::string> servicesOf(const std::string& manager, const std::string& id) {
  // Any manager other than apt gets the dnf/Homebrew service names, e.g. "httpd" for apache and
  // php.
  bool apt = manager == "apt";
  if (id == "apache" || id == "php") return {apt ? "apache2" : "httpd"};
  if (id == "nginx") return {"nginx"};
  if (id == "redis") return {apt ? "redis-server" : "redis"};
  if (id == "postgresql") return {"postgresql"};
  if (id == "mariadb") return {"mariadb"};
  return {};
}

// One script: install non-interactively keeping existing configuration files,
// then stop and disable the services the packages started.
std::string linuxScript(const std::string& manager, const std::vector<std::string>& pkgs,
                        const std::vector<std::string>& services, bool upgrade) {
  TextLines s;
  // With set -e the script stops at the first failing command, so the update is excused with ||
  // true, and each service stop chains fallbacks ending in true.
  s << "set -e";
  if (manager == "apt") {
    s << "export DEBIAN_FRONTEND=noninteractive";
    s << "apt-get update || true";
    // confdef and confold keep configuration files the user already changed instead of prompting
    // or overwriting them.
    s << std::string("apt-get install -y ") + (upgrade ? "--only-upgrade " : "") +
             "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold " + join(pkgs, " ");
  } else {
    s << std::string("dnf ") + (upgrade ? "upgrade" : "install") + " -y " + join(pkgs, " ");
  }
  for (auto& svc : services)
    s << "systemctl disable --now " + svc + " >/dev/null 2>&1 || service " + svc + " stop >/dev/null 2>&1 || true";
  return s.text;
}

// Cuts a text to its last n bytes.
std::string outputTail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Matching "rror:" anywhere catches both "Error:" and "error:" in the middle of a line.
bool worthLogging(const std::string& line) {
  for (const char* p : {"==>", "Setting up", "Installing", "E:", "Error"})
    if (startsWith(line, p)) return true;
  return contains(line, "rror:");
}

void setBatch(const std::vector<Component*>& comps, bool busy, const std::string& stage) {
  for (auto* c : comps) {
    // Each component's fields are guarded by its own mutex because the page reads them while the
    // batch runs.
    std::lock_guard<std::mutex> l(c->mu);
    c->busy = busy;
    c->stage = stage;
    c->progress = 0;
    c->total = 0;
  }
}

}  // namespace

bool validPackageName(const std::string& name) {
  // The first character must be a lowercase letter or digit, so "php8.3-fpm" passes while "-y" or
  // a name with a space or ";" fails and cannot add options or shell syntax to the joined command.
  static const RE2 form("^[a-z0-9][a-z0-9+.-]*$");
  return RE2::FullMatch(name, form);
}

InstallCommand installCommand(const Layout& L, const std::vector<std::string>& ids, bool upgrade, bool asRoot,
                              bool havePkexec) {
  InstallCommand cmd;
  bool any = false;
  for (auto& id : kSystemIDs)
    if (!packagesFor(L.Manager, id).empty()) any = true;
  // An empty manager, or one with no package list for any system component, is taken as Homebrew
  // being absent.
  if (L.Manager.empty() || !any) {
    cmd.err = "Homebrew isn't installed. Install it from " + outsideURL("homebrew") + ", then click Install again.";
    return cmd;
  }
  std::vector<std::string> pkgs, services;
  for (auto& id : ids) {
    for (auto& p : packagesFor(L.Manager, id)) {
      if (!validPackageName(p)) {
        cmd.err = "the package name " + quote(p) + " isn't valid; check config/sources.json";
        return cmd;
      }
      pkgs.push_back(p);
    }
    for (auto& s : servicesOf(L.Manager, id))
      if (std::find(services.begin(), services.end(), s) == services.end()) services.push_back(s);
  }
  std::string verb = upgrade ? "upgrade" : "install";
  if (L.Manager == "brew") {
    cmd.manager = "Homebrew";
    if (asRoot) {
      cmd.err = "Homebrew doesn't run as root. Open Wendlor Panel as your normal user.";
      return cmd;
    }
    cmd.program = joinPath(L.Prefix, "bin/brew");
    cmd.args = {verb};
    cmd.args.insert(cmd.args.end(), pkgs.begin(), pkgs.end());
    return cmd;
  }
  if (L.Manager != "apt" && L.Manager != "dnf") {
    cmd.err = "unsupported package manager";
    return cmd;
  }
  cmd.manager = L.Manager;
  std::string script = linuxScript(L.Manager, pkgs, services, upgrade);
  if (asRoot) {
    cmd.program = "/bin/sh";
    cmd.args = {"-c", script};
  } else if (havePkexec) {
    cmd.program = "pkexec";
    cmd.args = {"/bin/sh", "-c", script};
  } else {
    // With neither root nor pkexec, nothing runs; the error carries a command line for the user to
    // paste into a terminal.
    std::string line = L.Manager == "apt" ? "sudo apt-get install -y " : "sudo dnf " + verb + " -y ";
    cmd.err = "Installing needs administrator rights. Run this in a terminal, then click Install again:\n" + line +
              join(pkgs, " ");
  }
  return cmd;
}

bool installSystemMode(App& a, const std::vector<Component*>& comps, bool upgrade) {
  if (comps.empty()) return true;
  setBatch(comps, true, "Installing…");
  // The destructor clears the busy state on every return path below, including early failures.
  struct Idle {
    const std::vector<Component*>& comps;
    ~Idle() { setBatch(comps, false, ""); }
  } idle{comps};

  const std::string src = comps.front()->ID;
  std::vector<std::string> ids, names;
  for (auto* c : comps) {
    ids.push_back(c->ID);
    names.push_back(c->Name);
  }
  bool asRoot = geteuid() == 0;
  InstallCommand cmd = installCommand(a.layout(), ids, upgrade, asRoot, !lookPath("pkexec").empty());
  if (!cmd.err.empty()) {
    for (auto& piece : split(cmd.err, "\n")) a.log(src, "error", piece);
    return false;
  }
  if (cmd.manager != "Homebrew" && !asRoot) a.log(src, "info", "Your computer will ask for your password to install software.");
  a.log(src, "info", "Installing " + join(names, ", ") + " with " + cmd.manager + ". This can take a few minutes…");

  int fds[2];
  // O_CLOEXEC keeps this pipe out of other processes the panel spawns, which would otherwise hold
  // it open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    a.log(src, "error", "Couldn't run the installer: " + errnoText(errno));
    return false;
  }
  EnvMap env = EnvMap::fromProcess();
  env.set("HOMEBREW_NO_ENV_HINTS", "1");
  env.set("HOMEBREW_NO_INSTALL_CLEANUP", "1");
  SpawnSpec launch;
  launch.argv = {cmd.program};
  launch.argv.insert(launch.argv.end(), cmd.args.begin(), cmd.args.end());
  launch.env = &env;
  launch.stdoutFd = fds[1];
  launch.stderrFd = fds[1];
  std::string err;
  pid_t pid = spawnProcess(launch, err);
  // The parent's write end must be closed so read() sees end-of-file once the installer and its
  // children close theirs.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    a.log(src, "error", "Couldn't run the installer: " + err);
    return false;
  }
  std::atomic<bool> exited{false};
  int status = -1;
  std::thread waiter([&] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A run ended by a signal counts as -1 and is reported as a generic error.
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    exited = true;
  });

  std::string pending;
  int logged = 0;
  auto takeLine = [&](std::string line) {
    line = trimSpace(line);
    if (line.empty()) return;
    std::string shown = outputTail(line, 90);
    for (auto* c : comps) c->set(shown, 0, 0);
    if (logged < 300 && worthLogging(line)) {
      a.log(src, "info", outputTail(line, 220));
      logged++;
    }
  };
  char buf[2048];
  for (;;) {
    // A service the packages started may keep the pipe open after the
    // installer has ended: stop reading once it ended and nothing is left.
    pollfd p{fds[0], POLLIN, 0};
    // The 200 ms timeout lets the loop notice the waiter thread's exit flag even while the pipe
    // stays silent.
    int ready = poll(&p, 1, 200);
    if (ready == 0) {
      if (exited) break;
      continue;
    }
    if (ready < 0 && errno == EINTR) continue;
    ssize_t n = ready < 0 ? -1 : read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    size_t at;
    // Splitting on \r as well as \n turns progress bars that redraw with carriage returns into
    // separate lines for the cards.
    while ((at = pending.find_first_of("\r\n")) != std::string::npos) {
      takeLine(pending.substr(0, at));
      pending.erase(0, at + 1);
    }
  }
  close(fds[0]);
  // After the join, status is final and can be read without a race.
  waiter.join();

  // Exit codes 126 and 127 are taken to mean the password prompt was dismissed.
  if (status == 126 || status == 127) {
    a.log(src, "error", "The password prompt was closed, so nothing was installed.");
    return false;
  }
  if (status != 0) {
    a.log(src, "error", sprintf_("The installer stopped with an error (code %d). See the lines above.", status));
    return false;
  }
  bool ok = true;
  for (auto* c : comps) {
    // A zero exit code is not enough on its own: each component must also be found afterwards.
    if (c->Installed()) {
      std::string v = c->version();
      a.log(c->ID, "ok", c->Name + (v.empty() ? "" : " " + v) + " is installed.");
    } else {
      a.log(c->ID, "error", c->Name + " still isn't found after installing. Check the Activity log.");
      ok = false;
    }
  }
  return ok;
}
