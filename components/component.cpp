/*
 * Answers, for each catalogue entry, whether it is installed, which version it has, where it lives
 * and whether it may be installed now, and builds the catalogue itself. newComponents turns a
 * table of rows into shared Component objects, each tied to the App, a resolver (the manifest's
 * sources backed by a built-in fallback), a pattern for local archives and an after-install hook.
 * Installed, version and where branch on the ID: a set file path wins, the server IDs look at
 * paths from the App's layout or at module versions, and any other ID falls back to dir plus
 * marker.
 */
#include "components/component.h"

#include "components/after_install.h"
#include "components/recipes.h"
#include "components/system_packages.h"

#include <re2/re2.h>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "servers/launcher.h"
#include "servers/module.h"
#include "servers/servers.h"

namespace {

// Gives "" when the App has no module with that ID, so a missing module reads as no version.
std::string moduleVersion(const App& a, const std::string& id) {
  Module* m = a.module(id);
  return m ? m->version() : "";
}

}  // namespace

// The checks run in order and the first that applies decides: a set file path, then the
// ID-specific checks, and only for any other ID the marker inside dir. The "php" entry counts as
// installed when the layout found a module, not when an executable exists.
bool Component::Installed() const {
  if (!file.empty()) return fileExists(a->path(file));
  if (ID == "nodejs") return fileExists(a->path("node/bin/node"));
  Layout L = a->layout();
  if (ID == "php") return !L.PHPModule.empty();
  if (ID == "nginx") return fileExists(L.NginxExe);
  if (ID == "redis") return fileExists(redisServerExe());
  if (ID == "apache") return fileExists(L.ApacheExe);
  if (ID == "mariadb") return fileExists(L.MariaD);
  if (ID == "postgresql") return fileExists(pgTool("postgres"));
  std::string m = marker;
  // A trailing .exe is dropped from the marker before the check, so a marker of "bin/tool.exe" is
  // looked for as dir/bin/tool.
  if (endsWith(m, ".exe")) m.resize(m.size() - 4);
  return fileExists(a->path(joinPath(dir, m)));
}

// Server versions come from the matching module, looked up under the module's own ID where it
// differs ("mysql", "postgres"); the downloaded tools are probed by running them or by reading
// their source. An unlisted ID or a failed probe gives "".
std::string Component::version() const {
  if (ID == "apache" || ID == "nginx" || ID == "redis") return moduleVersion(*a, ID);
  if (ID == "mariadb") return moduleVersion(*a, "mysql");
  if (ID == "postgresql") return moduleVersion(*a, "postgres");
  if (ID == "php") return phpVersion(*a);
  if (ID == "nodejs") {
    std::string node = a->path("node/bin/node");
    // Only the first dotted triple of the output is kept, with or without a leading v: "v20.11.1"
    // gives "20.11.1".
    return fileExists(node) ? exeVersion(node, {"-v"}, R"(v?(\d+\.\d+\.\d+))") : "";
  }
  if (ID == "phpmyadmin") {
    // Two source paths are tried in turn; the first that reads and holds a VERSION = '...'
    // assignment gives the version.
    for (const char* f : {"phpmyadmin/libraries/classes/Version.php", "phpmyadmin/src/Version.php"}) {
      std::string text, v;
      if (readFile(a->path(f), text)) {
        if (RE2::PartialMatch(text, R"(VERSION = '([^']+)')", &v)) return v;
      }
    }
    return "";
  }
  if (ID == "composer") {
    std::string php = a->layout().PHPExe;
    // Needs both the PHP executable and the installed phar, because the version comes from running
    // the phar under that executable.
    if (!fileExists(php) || !Installed()) return "";
    return exeVersion(php, {a->path("tools/composer.phar"), "--version", "--no-ansi"},
                      R"(Composer (?:version )?(\d[\w.-]*))");
  }
  return "";
}

// Chooses the path shown as the component's folder with the same precedence as Installed. For the
// "php" entry the module is preferred, and the executable is shown only when the layout found no
// module.
std::string Component::where() const {
  if (!file.empty()) return file;
  if (ID == "nodejs" || ID == "phpmyadmin") return dir;
  Layout L = a->layout();
  if (ID == "php") return L.PHPModule.empty() ? L.PHPExe : L.PHPModule;
  if (ID == "nginx") return L.NginxExe;
  if (ID == "redis") return redisServerExe();
  if (ID == "apache") return L.ApacheExe;
  if (ID == "postgresql") return pgBinDir();
  if (ID == "mariadb") return L.MariaD;
  return dir;
}

nlohmann::ordered_json Component::info() const {
  // The installed test and the version probe (which may run a program for
  // seconds) happen outside the lock; the lock only copies the guarded fields.
  bool installed = Installed();
  std::string ver = version();
  std::string folder = where();
  bool isBusy;
  long long prog, tot;
  std::string st;
  {
    std::lock_guard<std::mutex> l(mu);
    isBusy = busy;
    prog = progress;
    tot = total;
    st = stage;
  }
  Json j = Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["desc"] = Desc;
  j["installed"] = installed;
  j["version"] = ver;
  j["optional"] = optional;
  j["busy"] = isBusy;
  j["progress"] = prog;
  j["total"] = tot;
  j["stage"] = st;
  j["folder"] = folder;
  return j;
}

// Returns the refusal text, or "" when an install may start. The lock covers only the busy check
// and is released before the module checks, which is why installOne checks busy again under the
// lock before it stores a pick.
std::string Component::canInstall() const {
  {
    std::lock_guard<std::mutex> l(mu);
    if (busy) return Name + " is already being installed";
  }
  // Any listed module that exists and is running blocks the install; module IDs the App doesn't
  // know are skipped.
  for (auto& id : needsStopped) {
    Module* m = a->module(id);
    if (m && m->Running()) return "Stop " + m->Name + " first, then install " + Name + ".";
  }
  return "";
}

// Updates all three progress fields in one locked step, so info never pairs one stage with another
// stage's counts.
void Component::set(const std::string& s, long long p, long long t) {
  std::lock_guard<std::mutex> l(mu);
  stage = s;
  progress = p;
  total = t;
}

namespace {

// The built-in fallback of the downloaded components; the servers have none
// here because they come from the system's packages.
Resolver fallbackResolver(const std::string& id) {
  if (id == "nodejs") return resolveNode;
  if (id == "phpmyadmin") return resolvePMA;
  if (id == "composer") return resolveComposer;
  // Any other ID gets an empty Resolver.
  return nullptr;
}

// Names of archives in downloads/ that count as the component's own. Node.js
// takes only the Linux tarball of this machine's processor.
std::string localPatternOf(const std::string& id) {
  // The processor check puts arm64 or x64 into the name, so on arm64 a "...-linux-arm64.tar.gz"
  // archive matches and the x64 one does not; any other architecture is treated as x64. (?i) makes
  // the whole match case-insensitive.
  if (id == "nodejs")
    return std::string(R"((?i)^node-v\d+\.\d+\.\d+-linux-)") + (std::string(recipeArch()) == "arm64" ? "arm64" : "x64") +
           R"(\.tar\.gz$)";
  if (id == "phpmyadmin") return R"((?i)^phpmyadmin-\d+\.\d+\.\d+-all-languages\.zip$)";
  if (id == "composer") return R"((?i)^composer\.phar$)";
  // An empty pattern makes findLocalZip return "" without reading downloads/.
  return "";
}

}  // namespace

std::vector<std::shared_ptr<Component>> newComponents(App& a) {
  std::string manager = a.layout().Manager;
  // The description suffix names the package manager from the layout: "brew" gets its display
  // name, any other non-empty name is used as it stands, and an empty one becomes a generic
  // phrase.
  const std::string via = "installed with " + (manager == "brew" ? std::string("Homebrew") : manager.empty() ? std::string("your system's packages") : manager);
  struct Row {
    const char* id;
    const char* name;
    std::string desc;
    const char* dir;
    const char* file;
    const char* marker;
    std::vector<std::string> keep, needsStopped;
    // system marks entries installed from system packages; optional entries are skipped by
    // installAll and missingComponents.
    bool system, optional;
  };
  // Server rows leave dir, file and marker empty because Installed and where find them through the
  // layout; their needsStopped names the module that has to be stopped first.
  std::vector<Row> rows = {
      {"apache", "Apache", "Web server, " + via, "", "", "", {}, {"apache"}, true, false},
      {"nginx", "Nginx", "Second web server with its own port (PHP through php-cgi), " + via, "", "", "", {}, {"nginx"}, true, true},
      {"nodejs", "Node.js", "Runs React, Next.js, Vue and other JavaScript projects (the official build from the Node.js project)", "node", "", "bin/node", {}, {}, false, true},
      {"php", "PHP", "Runs your PHP code inside Apache, " + via, "", "", "", {}, {"apache"}, true, false},
      {"mariadb", "MariaDB", "MySQL-compatible database server, " + via, "", "", "", {}, {"mysql"}, true, false},
      {"redis", "Redis", "Cache and queues for Laravel, WordPress and Node apps, " + via, "", "", "", {}, {"redis"}, true, true},
      {"postgresql", "PostgreSQL", "Second database server, " + via, "", "", "", {}, {"postgres"}, true, true},
      {"phpmyadmin", "phpMyAdmin", "Manage databases in your browser", "phpmyadmin", "", "index.php", {"config.inc.php"}, {}, false, false},
      {"composer", "Composer", "PHP package manager, used for Laravel and in the Shell", "", "tools/composer.phar", "", {}, {}, false, false},
  };
  std::vector<std::shared_ptr<Component>> out;
  for (auto& r : rows) {
    auto c = std::make_shared<Component>();
    c->ID = r.id;
    c->Name = r.name;
    c->Desc = r.desc;
    c->a = &a;
    c->dir = r.dir;
    c->file = r.file;
    c->marker = r.marker;
    c->keep = r.keep;
    c->needsStopped = r.needsStopped;
    c->system = r.system;
    c->optional = r.optional;
    // The resolver, local pattern and hook all come from the ID, so a new downloaded entry also
    // needs its ID handled in fallbackResolver and localPatternOf.
    c->resolve = viaSources(c->ID, fallbackResolver(c->ID));
    c->localPattern = localPatternOf(c->ID);
    c->after = afterHook(c->ID);
    out.push_back(c);
  }
  return out;
}
