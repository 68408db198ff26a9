#include "servers/server_account.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/text.h"
#include "servers/worker_folders.h"

namespace {

std::string userNameOf(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return "";
  return found->pw_name;
}

// The first of the server's folders on whose way the account is stopped, or "".
std::string firstClosedOnTheWay(App& a, const AccountIds& ids) {
  for (const char* folder : {"config", "data", "tmp", "logs"}) {
    std::string closed = firstClosedFolder(a.path(folder), ids);
    if (!closed.empty()) return closed;
  }
  return "";
}

// "" when the switched account is known and reaches the server's folders.
std::string accountReaches(App& a, const ServerAccount& acc, const std::string& server) {
  auto ids = accountIds(acc.name.user);
  if (!acc.known || !ids)
    return sprintf_("%s never runs as root, and the account %s it would run as instead isn't known to this system.",
                    server.c_str(), acc.name.user.c_str());
  std::string closed = firstClosedOnTheWay(a, *ids);
  if (closed.empty()) return "";
  return sprintf_("%s runs as %s, which can't enter %s, so it can't start. ", server.c_str(), acc.name.user.c_str(),
                  closed.c_str()) +
         closedFolderAdvice(closed);
}

// MariaDB's data folder made while the server still ran as root changes hands
// whole: the top last, so a hand-over cut short is finished at the next start.
// (A missing one is made by the install tool's first start.)
std::string handDataFolder(App& a, const ServerAccount& acc) {
  std::string data = a.path("data/mysql");
  struct stat st{};
  if (lstat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return "";
  std::string err = chownTreeNoFollow(data, acc.uid, acc.gid);
  if (err.empty()) return "";
  return sprintf_("Couldn't hand the database folder to %s, which MySQL runs as: %s", acc.name.user.c_str(),
                  err.c_str());
}

}  // namespace

ServerAccount switchedServerAccount(const WorkerAccount& w) {
  ServerAccount acc;
  acc.name = w;
  acc.switched = true;
  acc.known = workerIds(w, acc.uid, acc.gid);
  return acc;
}

ServerAccount serverAccount() {
  if (runningAsRoot()) return switchedServerAccount(apacheWorker());
  ServerAccount acc;
  acc.uid = geteuid();
  acc.gid = getegid();
  acc.name.user = userNameOf(acc.uid);
  acc.known = !acc.name.user.empty();
  return acc;
}

uid_t serverAccountUid() {
  ServerAccount acc = serverAccount();
  return acc.switched && !acc.known ? uid_t(-1) : acc.uid;
}

std::string prepareMySQLAccountFiles(App& a, const ServerAccount& acc) {
  if (!acc.switched) return "";
  if (std::string err = accountReaches(a, acc, "MySQL"); !err.empty()) return err;
  if (std::string err = handDataFolder(a, acc); !err.empty()) return err;
  if (std::string err = prepareWorkerFolderFor(a, "mysql", 0755, acc.name); !err.empty())
    return "Couldn't prepare MySQL's folder for its socket: " + err;
  handLogFile(a, "mysql_error.log", acc.uid, acc.gid);
  return "";
}

std::string prepareRedisAccountFiles(App& a, const ServerAccount& acc) {
  if (!acc.switched) return "";
  if (std::string err = accountReaches(a, acc, "Redis"); !err.empty()) return err;
  // A data folder of root's, from before Redis left root, is handed over whole.
  if (std::string err = ensureFolderOf(a.path("data/redis"), acc.uid, acc.gid, 0700, Misplaced::refuse); !err.empty())
    return "Couldn't prepare Redis's data folder: " + err;
  handLogFile(a, "redis.log", acc.uid, acc.gid);
  return "";
}
