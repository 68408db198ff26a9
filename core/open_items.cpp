/*
 * Turns an item key from the page into one action: open a web admin page, a site folder, the help
 * file, a shell, a folder or an editor on a configuration or log file. openItem picks the action
 * by exact key or by prefix, and anything it does not match goes to the file table. Each path
 * returns the text of the helper it calls or its own message for the user. Folder and file keys
 * are resolved through tables that are rebuilt from the App on every call.
 */
#include <string>
#include <utility>
#include <vector>

#include "core/api.h"
#include "core/app.h"
#include "core/desktop.h"
#include "core/files.h"
#include "core/module.h"
#include "core/page_opener.h"
#include "core/services.h"
#include "core/text.h"

namespace {

// Where "brew" sends the user when the sources manifest names no page: the
// system's package search, this platform's counterpart of Homebrew.
const char* kPackagesPage = "https://packages.debian.org/";

using ItemTable = std::vector<std::pair<std::string, std::string>>;

// The configuration and log files that open in the text editor.
ItemTable fileTable(const App& a) {
  // Built fresh on each call, so a changed Root or PHP ini folder is used at once. openFile relies
  // on the "log:" prefix to choose its message.
  return {
      {"config:httpd", a.path("config/httpd.conf")},
      {"config:httpd-custom", a.path("config/httpd-custom.conf")},
      {"config:php", joinPath(a.layout().PHPIniDir, "php.ini")},
      {"config:my", a.path("config/my.ini")},
      {"config:my-custom", a.path("config/my-custom.ini")},
      {"config:pma", a.path("phpmyadmin/config.inc.php")},
      {"config:wendlor", a.path("wendlor.json")},
      {"config:nginx", a.path("config/nginx.conf")},
      {"config:nginx-custom", a.path("config/nginx-custom.conf")},
      {"config:redis", a.path("config/redis.conf")},
      {"log:redis", a.path("logs/redis.log")},
      {"log:postgres", a.path("logs/postgres_console.log")},
      {"log:nginx-error", a.path("logs/nginx_error.log")},
      {"log:nginx-access", a.path("logs/nginx_access.log")},
      {"log:apache-error", a.path("logs/apache_error.log")},
      {"log:apache-access", a.path("logs/apache_access.log")},
      {"log:php-error", a.path("logs/php_error.log")},
      {"log:mysql-error", a.path("logs/mysql_error.log")},
      {"log:panel", a.path("logs/panel.log")},
  };
}

// The folders of the root folder that open in the file manager.
ItemTable folderTable(const App& a) {
  // Every key keeps the "folder:" prefix that openItem routes on.
  return {
      {"folder:root", a.Root},
      {"folder:htdocs", a.path("htdocs")},
      {"folder:logs", a.path("logs")},
      {"folder:config", a.path("config")},
      {"folder:downloads", a.path("downloads")},
      {"folder:data", a.path("data")},
      {"folder:backups", a.path("backups")},
      {"folder:mail", a.path("mail")},
  };
}

// The path of `item`, or "" when the table doesn't hold it.
std::string lookUp(const ItemTable& table, const std::string& item) {
  // Linear search where the first match wins. A key whose path is empty reads as unknown, the same
  // as a missing key.
  for (auto& [key, path] : table)
    if (key == item) return path;
  return "";
}

bool running(const App& a, const std::string& id) {
  // A module id the App does not know counts as not running.
  Module* m = a.module(id);
  return m && m->Running();
}

// A page of the local web server; port 80 is left out of the address.
std::string localURL(long long port, const std::string& path) {
  return "http://localhost" + (port == 80 ? std::string() : ":" + std::to_string(port)) + path;
}

std::string openAdminApache(const App& a, const Settings& s) {
  if (!running(a, "apache")) return "Start Apache first.";
  return shellOpen(localURL(s.ApachePort, "/"));
}

std::string openAdminNginx(const App& a, const Settings& s) {
  if (!running(a, "nginx")) return "Start Nginx first.";
  return shellOpen(localURL(nginxPorts(s).first, "/"));
}

std::string openPhpMyAdmin(const App& a, const Settings& s) {
  if (!fileExists(a.path("phpmyadmin/index.php")))
    return "phpMyAdmin isn't installed yet. Install it on the Components tab.";
  // Apache is preferred when both web servers run.
  if (running(a, "apache")) return shellOpen(localURL(s.ApachePort, "/phpmyadmin/"));
  if (running(a, "nginx")) return shellOpen(localURL(nginxPorts(s).first, "/phpmyadmin/"));
  return "Start Apache or Nginx first: phpMyAdmin runs through the web server.";
}

std::string openPostgresManager(App& a) {
  Module* m = a.module("postgres");
  // A module with no executable path counts as not installed.
  if (!m || m->Exe().empty()) return "PostgreSQL isn't installed yet. Install it on the Components tab.";
  if (!m->Running()) return "Start PostgreSQL first.";
  std::string fileURL;
  // The page is written under Root with the panel address and token in its link. What gets opened
  // is that written file's URL. If writing fails, its error text is returned instead.
  std::string err = writePageOpener(a.Root, kPostgresOpener, "http://" + a.panelAddr + "/pg/?t=" + a.token, fileURL);
  return err.empty() ? shellOpen(fileURL) : err;
}

std::string openSite(const App& a, const std::string& name) {
  auto find = services().siteDir;
  // Without a siteDir service, every site name reads as not found.
  if (!find) return "site " + quote(name) + " not found";
  std::string err;
  std::string dir = find(a, name, err);
  if (!err.empty()) return err;
  return shellOpen(dir);
}

std::string openPackagesPage() {
  auto sourceLink = services().sourceLink;
  // Without the sourceLink service, or when it returns an empty link, the built-in package search
  // page is used.
  std::string link = sourceLink ? sourceLink("homebrew") : "";
  return shellOpen(link.empty() ? kPackagesPage : link);
}

std::string openHelp(const App& a) {
  std::string readme = a.path("README.txt");
  if (!fileExists(readme)) return "README.txt isn't in " + a.Root;
  return shellOpen(readme);
}

std::string openFolder(const App& a, const std::string& item) {
  std::string dir = lookUp(folderTable(a), item);
  if (dir.empty()) return "unknown folder";
  // A folder that can't be made is still handed on: the file manager says why.
  mkdirAll(dir, 0755);
  return shellOpen(dir);
}

std::string openFile(const App& a, const Settings& s, const std::string& item) {
  std::string file = lookUp(fileTable(a), item);
  if (file.empty()) return "unknown item";
  if (!fileExists(file)) {
    // A missing log is expected until the server first writes it, so it gets a different message
    // than a missing configuration file.
    if (startsWith(item, "log:"))
      return baseName(file) + " doesn't exist yet. It's created when the server first writes to it.";
    return baseName(file) + " doesn't exist yet. Install and start the server once to create it.";
  }
  return openInEditor(s.Editor, file);
}

}  // namespace

std::string openItem(App& a, const std::string& what) {
  // The settings are taken once, so every branch below works from the same values.
  Settings s = a.S();
  if (what == "admin:apache") return openAdminApache(a, s);
  if (what == "admin:nginx") return openAdminNginx(a, s);
  if (what == "admin:mysql") return openPhpMyAdmin(a, s);
  if (what == "admin:postgres") return openPostgresManager(a);
  // Unlike the admin pages, this opens without checking that Apache runs.
  if (what == "phpinfo") return shellOpen(localURL(s.ApachePort, "/wendlor/phpinfo.php"));
  // The runtime libraries are a Windows need; there is nothing to fetch here.
  if (what == "vcredist") return "";
  // substr(5) drops "site:", so "site:blog" asks for the site "blog".
  if (startsWith(what, "site:")) return openSite(a, what.substr(5));
  if (what == "brew") return openPackagesPage();
  if (what == "help") return openHelp(a);
  if (what == "shell") return openShell(a.Root);
  // The whole key is passed because the folder table's keys keep their prefix.
  if (startsWith(what, "folder:")) return openFolder(a, what);
  // Every key not matched above is looked up as a file, and one absent from that table gives
  // "unknown item".
  return openFile(a, s, what);
}
