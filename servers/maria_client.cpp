/*
 * Builds the connection arguments the panel's MariaDB clients use and the check made before they
 * connect. mariaConnectArgs points the client at tmp/mariadb-client, a folder holding at most one
 * link, to the client_ed25519.so that systemEd25519Plugin finds. A folder that can't be made is
 * replaced by /dev/null. mysqlPortRefusal asks otherListener who holds MySQL's port and turns any
 * holder other than the panel's own server into the refusal text.
 */
#include "servers/maria_client.h"

#include <unistd.h>


#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/text.h"
#include "servers/launcher.h"
#include "servers/worker_user.h"

namespace {

constexpr const char* kEd25519 = "client_ed25519.so";
// Nothing can ever stand below /dev/null, so no plugin loads from there.
constexpr const char* kNoPlugins = "/dev/null";

// The link to the system's plugin, made anew when it names anything else.
void linkPlugin(const std::string& dir, const std::string& target) {
  std::string link = joinPath(dir, kEd25519);
  std::string now;
  // An existing link that already names the target is kept. Anything else at that path, and any
  // link when there is no target, is removed, so the folder then holds nothing but the client's
  // built-in methods.
  if (!target.empty() && readLinkText(link, now) && now == target) return;
  unlink(link.c_str());
  if (!target.empty()) symlink(target.c_str(), link.c_str());
}

}  // namespace

std::string systemEd25519Plugin(const Layout& l) {
  // Multiarch folders from the glob are tried first, then lib/mariadb/plugin and lib/plugin under
  // MariaBase. The first existing file that passes the root check wins.
  std::vector<std::string> found = globPaths(joinPath(l.MariaBase, "lib/*/libmariadb3/plugin/") + kEd25519);
  for (const char* dir : {"lib/mariadb/plugin/", "lib/plugin/"}) found.push_back(joinPath(l.MariaBase, dir) + kEd25519);
  for (auto& path : found) {
    if (!fileExists(path)) continue;
    // Root loads it: a file another account could replace would run as root.
    if (runningAsRoot() && !onlyRootCanChange(path).empty()) continue;
    return path;
  }
  return "";
}

std::string mariaClientPluginDir(App& a) {
  std::string dir = a.path("tmp/mariadb-client");
  // Under root, tmp goes through ensureOwnFolder with misplaced entries removed. Otherwise it is
  // only created when missing.
  std::string err = runningAsRoot() ? ensureOwnFolder(a.path("tmp"), 0755, Misplaced::remove) : mkdirAll(a.path("tmp"));
  if (err.empty()) err = ensureOwnFolder(dir, 0755, Misplaced::remove);
  // On any failure the client gets /dev/null, never the system plugin folder.
  if (!err.empty()) return kNoPlugins;
  linkPlugin(dir, systemEd25519Plugin(a.layout()));
  return dir;
}

std::vector<std::string> mariaConnectArgs(App& a) {
  return {"--no-defaults", "--protocol=TCP", "-h", "127.0.0.1", "-P", std::to_string(a.S().MySQLPort),
          "-u", "root", "--plugin-dir=" + mariaClientPluginDir(a)};
}

std::string mysqlPortRefusal(App& a, const std::vector<Proc>& procs) {
  Module* m = a.module("mysql");
  int port = int(a.S().MySQLPort);
  // Without a mysql module the panel's own server can't be recognised, so the port is refused as
  // held by another program.
  std::string holder = m ? otherListener(*m, port, procs) : "another program";
  if (holder.empty()) return "";
  return sprintf_("MySQL's port %d is held by %s, not by the panel's MySQL, so the panel doesn't connect to it. "
                  "Stop that program and start MySQL again, or pick another MySQL port in Settings.",
                  port, holder.c_str());
}
