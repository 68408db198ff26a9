#include "servers/mysql.h"

#include <unistd.h>

#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/process.h"
#include "core/procs.h"
#include "core/text.h"
#include "servers/launcher.h"
#include "servers/maria_client.h"
#include "servers/module.h"
#include "servers/servers.h"
#include "servers/skeleton.h"
#include "servers/tools.h"
#include "servers/worker_user.h"

namespace {

// A first data folder takes MariaDB's tool a few seconds; this leaves room for a slow disk.
constexpr auto kInstallLimit = std::chrono::seconds(180);
constexpr auto kAdminLimit = std::chrono::seconds(20);

// Removes a data folder the install tool left half made. Under root it is
// the server account's, and goes with that account's rights: a link it
// plants while the folder goes can never turn root's removal elsewhere.
void removeDataFolder(App& a, const std::string& dataDir) {
  std::string left = removeTreeNoFollow(dataDir);
  if (!left.empty()) a.log("mysql", "warn", "Some of the half-made database folder couldn't be removed:\n" + left);
}

}  // namespace

std::string prepareServerFilesFolder(const std::string& dir, uid_t uid, gid_t gid) {
  // A link here would let the server write wherever it points.
  return ensureFolderOf(dir, uid, gid, 0700, Misplaced::refuse);
}

std::pair<std::string, std::string> writeMyIni(App& a, const Settings& s) {
  Layout l = a.layout();
  std::string custom = a.path("config/my-custom.ini");
  if (!fileExists(custom)) writeFileAtomic(custom, myCustomIniText(), 0644, false);
  std::string ini = a.path("config/my.ini");
  return {ini, writeFileAtomic(ini, myIniText(a.Root, l, s), 0644, false)};
}

std::string initMariaDB(App& a, const std::string& dataDir) {
  Layout l = a.layout();
  if (l.MariaInstall.empty())
    return "mariadb-install-db wasn't found, so the database folder can't be created. Reinstall MariaDB from "
           "Components.";
  return initMariaDBWith(a, l.MariaInstall, l.MariaBase, dataDir, kInstallLimit, serverAccount());
}

std::string initMariaDBWith(App& a, const std::string& tool, const std::string& base, const std::string& dataDir,
                            std::chrono::milliseconds limit, const ServerAccount& acc) {
  a.log("mysql", "info", "Creating the database folder (first start only)…");
  mkdirAll(dirName(dataDir), 0755);
  bool existed = dirExists(dataDir);
  std::vector<std::string> argv = {tool};
  for (auto& arg : mariaInstallArgs(dataDir, base, acc.name.user)) argv.push_back(arg);
  RunResult r;
  std::string why;
  if (acc.switched) {
    // The tool, run as that account, can't create the folder inside the root's data/.
    why = prepareServerFilesFolder(dataDir, acc.uid, acc.gid);
    argv = commandAsAccount(acc.name, argv);
  }
  if (why.empty()) {
    EnvMap env = EnvMap::fromList(acc.switched ? a.accountEnv() : a.panelEnv());
    // The server the tool runs keeps its temporary tables in the running
    // server's folder (my.ini's tmpdir, made ready before the start): another
    // server starting meanwhile clears those it finds in its own folder.
    env.set("TMPDIR", dirName(a.layout().Socket));
    r = runServerTool(argv, limit, &env);
    why = toolFailure(r, limit);
  }
  if (why.empty() && dirExists(joinPath(dataDir, "mysql"))) {
    a.log("mysql", "ok", "Database folder created at " + dataDir + ".");
    return "";
  }
  if (!existed) removeDataFolder(a, dataDir);
  if (why.empty()) why = "the tool ended without creating the mysql folder";
  return sprintf_("Couldn't create the database folder: %s\n%s", why.c_str(),
                  trimSpace(lastBytes(r.out, 1500)).c_str());
}

std::string mysqlStart(Module& m) {
  App& a = *m.a;
  Settings s = a.S();
  int port = int(s.MySQLPort);
  std::string err = portFree("MySQL", port, s.AllowLAN);
  if (!err.empty()) return err;
  if (std::string bad = ensureSkeleton(a); !bad.empty()) return bad;
  ServerAccount acc = serverAccount();
  err = prepareMySQLAccountFiles(a, acc);
  if (!err.empty()) return err;
  std::string dataDir = a.path("data/mysql");
  if (!dirExists(joinPath(dataDir, "mysql"))) {
    err = initMariaDB(a, dataDir);
    if (!err.empty()) return err;
  }
  err = prepareServerFilesFolder(a.path("data/mysql-files"), acc.uid, acc.gid);
  if (!err.empty()) return "Couldn't prepare the folder for server-side files: " + err;
  auto [ini, writeErr] = writeMyIni(a, s);
  if (!writeErr.empty()) return "Couldn't write my.ini: " + writeErr;
  a.log("mysql", "info", sprintf_("Starting MySQL (MariaDB) on port %d…", port));
  // Under root the server runs as the worker account from its first step:
  // before a server could switch accounts itself it already works in folders
  // that account owns (test files in its data folder among them), where the
  // account may have put a link to anywhere.
  err = startServer(m, {"--defaults-file=" + ini}, port, "mysql_console.log", std::chrono::seconds(45),
                    acc.switched ? &acc.name : nullptr);
  if (!err.empty()) return err;
  a.log("mysql", "ok", mysqlRunningText(port, s.MySQLRootPass));
  return "";
}

void mysqlStop(Module& m) {
  App& a = *m.a;
  Layout l = a.layout();
  if (l.MariaAdmin.empty()) return;
  // Another program on the port gets no password; the server itself is
  // asked to end by a signal next.
  if (std::string refusal = mysqlPortRefusal(a, listProcs()); !refusal.empty()) {
    a.log("mysql", "warn", refusal);
    return;
  }
  EnvMap env = EnvMap::fromList(a.panelEnv());
  // The password travels in the environment, never on a command line others can read.
  env.set("MYSQL_PWD", a.S().MySQLRootPass);
  std::vector<std::string> argv = {l.MariaAdmin};
  for (auto& arg : mariaConnectArgs(a)) argv.push_back(arg);
  argv.push_back("shutdown");
  RunResult r = runServerTool(argv, kAdminLimit, &env);
  if (toolFailure(r, kAdminLimit).empty()) {
    for (int i = 0; i < 200; i++) {
      if (!m.Running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return;
  }
  std::string out = trimSpace(r.out);
  if (contains(out, "Access denied"))
    a.log("mysql", "warn",
          "MySQL refused a clean shutdown (wrong root password). Add the root password in Settings. Forcing it to "
          "stop.");
  else if (!out.empty())
    a.log("mysql", "warn", "Clean shutdown failed: " + lastBytes(out, 300));
}
