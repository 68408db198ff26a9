#include "core/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "core/files.h"
#include "core/text.h"
#include "core/versions.h"

// Homebrew on Linux lives in the linuxbrew account's home (a per-user install
// is rare and unsupported by Homebrew itself).
std::string brewPrefix() {
  const char* prefix = "/home/linuxbrew/.linuxbrew";
  return fileExists(std::string(prefix) + "/bin/brew") ? prefix : "";
}

std::string phpIniDirOf(const std::string& root) { return root + "/config"; }

std::string newestGlob(const std::vector<std::string>& patterns) {
  for (auto& p : patterns) {
    auto matches = globPaths(p);
    if (matches.empty()) continue;
    std::sort(matches.begin(), matches.end(),
              [](const std::string& a, const std::string& b) { return naturalLess(b, a); });
    return matches.front();
  }
  return "";
}

namespace {

// Under root MariaDB runs as another account, which keeps its socket in a
// folder of its own: root must never name a path in a folder another account
// writes, and the panel's own tools reach the server over TCP.
std::string mysqlSocketPath(const std::string& root) {
  return root + (geteuid() == 0 ? "/tmp/mysql/mysql.sock" : "/tmp/mysql.sock");
}

std::string firstExisting(const std::vector<std::string>& cands) {
  for (auto& c : cands)
    if (fileExists(c)) return c;
  return "";
}

Layout homebrewLayout(const std::string& P, const std::string& root) {
  Layout l;
  std::string M = P + "/opt/mariadb";
  l.Manager = "brew";
  l.Prefix = P;
  l.ApacheExe = P + "/opt/httpd/bin/httpd";
  l.ApacheModDir = P + "/opt/httpd/lib/httpd/modules";
  l.MimeTypes = firstExisting({P + "/etc/httpd/mime.types", "/etc/apache2/mime.types"});
  l.PHPExe = P + "/opt/php/bin/php";
  l.PHPModule = firstExisting({P + "/opt/php/lib/httpd/modules/libphp.so"});
  l.PHPIniDir = phpIniDirOf(root);
  l.PHPIniSrc = {newestGlob({P + "/etc/php/*/php.ini-development"}), newestGlob({P + "/etc/php/*/php.ini"})};
  l.MariaD = firstExisting({M + "/bin/mariadbd", M + "/sbin/mariadbd", M + "/libexec/mariadbd", M + "/bin/mysqld"});
  if (l.MariaD.empty()) l.MariaD = M + "/bin/mariadbd";
  l.MariaInstall = firstExisting({M + "/bin/mariadb-install-db", M + "/scripts/mariadb-install-db", M + "/bin/mysql_install_db"});
  l.MariaAdmin = firstExisting({M + "/bin/mariadb-admin", M + "/bin/mysqladmin"});
  l.MariaBase = M;
  l.Socket = mysqlSocketPath(root);
  l.MariaClient = firstExisting({M + "/bin/mariadb", M + "/bin/mysql"});
  l.MariaDump = firstExisting({M + "/bin/mariadb-dump", M + "/bin/mysqldump"});
  l.NginxExe = P + "/opt/nginx/bin/nginx";
  l.NginxMime = firstExisting({P + "/etc/nginx/mime.types"});
  l.PHPCGI = P + "/opt/php/bin/php-cgi";
  return l;
}

Layout debianLayout(const std::string& root) {
  Layout l;
  l.Manager = fileExists("/usr/bin/apt-get") ? "apt" : "";
  l.Prefix = "/usr";
  l.ApacheExe = "/usr/sbin/apache2";
  l.ApacheModDir = "/usr/lib/apache2/modules";
  l.MimeTypes = firstExisting({"/etc/mime.types"});
  l.PHPExe = "/usr/bin/php";
  l.PHPModule = newestGlob({"/usr/lib/apache2/modules/libphp*.so"});
  l.PHPIniDir = phpIniDirOf(root);
  l.PHPIniSrc = {newestGlob({"/usr/lib/php/*/php.ini-development"}), newestGlob({"/usr/lib/php/*/php.ini-production"})};
  l.MariaD = "/usr/sbin/mariadbd";
  l.MariaInstall = firstExisting({"/usr/bin/mariadb-install-db", "/usr/bin/mysql_install_db"});
  l.MariaAdmin = firstExisting({"/usr/bin/mariadb-admin", "/usr/bin/mysqladmin"});
  l.MariaBase = "/usr";
  l.Socket = mysqlSocketPath(root);
  l.MariaClient = firstExisting({"/usr/bin/mariadb", "/usr/bin/mysql"});
  l.MariaDump = firstExisting({"/usr/bin/mariadb-dump", "/usr/bin/mysqldump"});
  l.NginxExe = "/usr/sbin/nginx";
  l.NginxMime = firstExisting({"/etc/nginx/mime.types"});
  l.PHPCGI = "/usr/bin/php-cgi";
  return l;
}

}  // namespace

namespace {

// The folders whose contents decide the layout. An install or removal of a
// server package changes at least one of their modification times, so an
// unchanged set of times means an unchanged layout.
std::string layoutSignature() {
  static const char* const dirs[] = {"/home/linuxbrew/.linuxbrew/bin", "/home/linuxbrew/.linuxbrew/opt",
                                     "/usr/lib/apache2/modules", "/usr/lib/php", "/usr/bin", "/usr/sbin",
                                     "/etc", "/etc/nginx"};
  std::string sig;
  for (const char* d : dirs) {
    struct stat st{};
    if (stat(d, &st) != 0) {
      sig += "-;";
      continue;
    }
    sig += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ";";
  }
  return sig;
}

}  // namespace

Layout computeLayout(const std::string& root) {
  // The state answer asks for the layout many times a second; working it out
  // scans several folders, so the last answer is kept while those folders
  // are unchanged.
  static std::mutex mu;
  static std::string lastRoot, lastSig;
  static Layout last;
  std::string sig = layoutSignature();
  {
    std::lock_guard<std::mutex> l(mu);
    if (sig == lastSig && root == lastRoot) return last;
  }
  std::string P = brewPrefix();
  Layout fresh = P.empty() ? debianLayout(root) : homebrewLayout(P, root);
  std::lock_guard<std::mutex> l(mu);
  lastRoot = root;
  lastSig = sig;
  last = fresh;
  return fresh;
}

std::vector<std::string> buildPanelEnv(const std::vector<std::string>& own, const std::string& root,
                                       const std::string& prefix, bool debian) {
  std::vector<std::string> env;
  std::string oldPath;
  for (auto& e : own) {
    size_t eq = e.find('=');
    std::string name = eq == std::string::npos ? e : e.substr(0, eq);
    if (name == "PATH") oldPath = e.substr(eq + 1);
    std::string up = toUpper(name);
    if (up == "PATH" || up == "PHPRC") continue;
    env.push_back(e);
  }
  std::vector<std::string> dirs = {root + "/tools", root + "/node", root + "/node/bin"};
  if (debian) {
    for (const char* d : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) dirs.push_back(d);
  } else {
    for (const char* d : {"/opt/php/bin", "/opt/mariadb/bin", "/opt/httpd/bin", "/bin"}) dirs.push_back(prefix + d);
  }
  env.push_back("PATH=" + join(dirs, ":") + ":" + oldPath);
  // PHP run for the panel reads the panel's php.ini, as Apache's PHP does.
  env.push_back("PHPRC=" + phpIniDirOf(root));
  return env;
}

bool passesToOtherAccount(const std::string& name) {
  // The locale's variables are named one by one, glibc's categories: a
  // prefix would pass whatever root carries under any LC_ name.
  static const char* const kKept[] = {
      "PATH",         "PHPRC",          "TZ",          "LANG",        "LANGUAGE",
      "LC_ALL",       "LC_CTYPE",       "LC_NUMERIC",  "LC_TIME",     "LC_COLLATE",
      "LC_MONETARY",  "LC_MESSAGES",    "LC_PAPER",    "LC_NAME",     "LC_ADDRESS",
      "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
  };
  return std::any_of(std::begin(kKept), std::end(kKept), [&](const char* keep) { return name == keep; });
}

std::vector<std::string> otherAccountEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (auto& e : env)
    if (passesToOtherAccount(e.substr(0, e.find('=')))) out.push_back(e);
  return out;
}

std::string redisServerExe() {
  std::string P = brewPrefix();
  if (!P.empty()) return P + "/opt/redis/bin/redis-server";
  // The Debian link points at redis-check-rdb; the name itself picks the server.
  return "/usr/bin/redis-server";
}

std::string redisCliExe() {
  std::string P = brewPrefix();
  if (!P.empty()) return P + "/opt/redis/bin/redis-cli";
  return "/usr/bin/redis-cli";
}

std::string pgBinDir() {
  std::string P = brewPrefix();
  if (!P.empty()) {
    std::string d = newestGlob({P + "/opt/postgresql@*/bin"});
    return d.empty() ? P + "/opt/postgresql/bin" : d;
  }
  return newestGlob({"/usr/lib/postgresql/*/bin"});
}
