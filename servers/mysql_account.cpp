#include "servers/mysql_account.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"

namespace {

// MariaDB's data folder is a few levels deep; anything deeper wasn't made by it.
constexpr int kMaxDepth = 32;

std::string userNameOf(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return "";
  return found->pw_name;
}

std::string chownOpen(int fd, const std::string& path, uid_t uid, gid_t gid, int depth);

// Hands over everything in the open folder `dirFd`, named `path` in errors.
std::string chownContents(int dirFd, const std::string& path, uid_t uid, gid_t gid, int depth) {
  if (depth > kMaxDepth) return path + " lies too deep to be a database folder";
  int listFd = dup(dirFd);  // the listing owns and closes its own descriptor
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir) {
    std::string err = "read " + path + ": " + errnoText(errno);
    if (listFd >= 0) close(listFd);
    return err;
  }
  std::string err;
  while (err.empty()) {
    errno = 0;
    dirent* e = readdir(dir);
    if (!e) {
      if (errno != 0) err = "read " + path + ": " + errnoText(errno);
      break;
    }
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string child = joinPath(path, e->d_name);
    struct stat st{};
    if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) err = "stat " + child + ": " + errnoText(errno);
      continue;
    }
    // A link stays as it is: nothing is handed over through one.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : O_NONBLOCK | O_NOCTTY);
    int fd = openat(dirFd, e->d_name, flags);
    if (fd < 0) {
      if (errno != ENOENT) err = "open " + child + ": " + errnoText(errno);
      continue;
    }
    err = chownOpen(fd, child, uid, gid, depth + 1);
    close(fd);
  }
  closedir(dir);
  return err;
}

// What the descriptor shows is what changes hands: a folder after its
// contents, a regular file only while it has no other name elsewhere.
std::string chownOpen(int fd, const std::string& path, uid_t uid, gid_t gid, int depth) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return "stat " + path + ": " + errnoText(errno);
  if (S_ISDIR(st.st_mode)) {
    std::string err = chownContents(fd, path, uid, gid, depth);
    if (!err.empty()) return err;
  } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return "";
  }
  if ((st.st_uid != uid || st.st_gid != gid) && fchown(fd, uid, gid) != 0)
    return "chown " + path + ": " + errnoText(errno);
  return "";
}

// The first of the server's folders on whose way the account is stopped, or "".
std::string firstClosedOnTheWay(App& a, const AccountIds& ids) {
  for (const char* folder : {"data", "tmp", "logs"}) {
    std::string closed = firstClosedFolder(a.path(folder), ids);
    if (!closed.empty()) return closed;
  }
  return "";
}

// Gives the error log to the server's account: it opens the file itself once
// it has left root. A file another account put there (or a hard link to one)
// never changes hands.
void handErrorLog(App& a, const MySQLAccount& acc) {
  int fd = openAppendNoFollow(a.path("logs/mysql_error.log"));
  if (fd < 0) return;
  struct stat st{};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && st.st_nlink == 1) (void)!fchown(fd, acc.uid, acc.gid);
  close(fd);
}

// The server, once it has left root, can't replace a socket or pid file of
// another account in the sticky tmp/: one left from an earlier start as
// root, or one another account put there first, is removed. The server isn't
// running (its port was free), so nothing uses them.
void removeForeignRunFiles(App& a, const MySQLAccount& acc) {
  for (const std::string& path : {a.layout().Socket, a.path("tmp/mysqld.pid")}) {
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && st.st_uid != acc.uid) unlink(path.c_str());
  }
}

}  // namespace

MySQLAccount switchedMySQLAccount(const WorkerAccount& w) {
  MySQLAccount acc;
  acc.name = w;
  acc.switched = true;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwnam_r(w.user.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) {
    acc.uid = found->pw_uid;
    acc.gid = found->pw_gid;
    acc.known = true;
  }
  return acc;
}

MySQLAccount mysqlAccount() {
  if (runningAsRoot()) return switchedMySQLAccount(apacheWorker());
  MySQLAccount acc;
  acc.uid = geteuid();
  acc.gid = getegid();
  acc.name.user = userNameOf(acc.uid);
  acc.known = !acc.name.user.empty();
  return acc;
}

std::string chownTreeNoFollow(const std::string& dir, uid_t uid, gid_t gid) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return dir + " isn't a folder: " + errnoText(errno);
  std::string err = chownOpen(fd, dir, uid, gid, 0);
  close(fd);
  return err;
}

std::string prepareMySQLAccountFiles(App& a, const MySQLAccount& acc) {
  if (!acc.switched) return "";
  auto ids = accountIds(acc.name.user);
  if (!acc.known || !ids)
    return sprintf_("MySQL never runs as root, and the account %s it would run as instead isn't known to this system.",
                    acc.name.user.c_str());
  std::string closed = firstClosedOnTheWay(a, *ids);
  if (!closed.empty())
    return sprintf_("MySQL runs as %s, which can't enter %s, so it can't start. ", acc.name.user.c_str(),
                    closed.c_str()) +
           closedFolderAdvice(closed);
  // A data folder made while the server still ran as root: the top changes
  // hands last, so a hand-over cut short is finished at the next start.
  std::string data = a.path("data/mysql");
  struct stat st{};
  if (lstat(data.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
    std::string err = chownTreeNoFollow(data, acc.uid, acc.gid);
    if (!err.empty())
      return sprintf_("Couldn't hand the database folder to %s, which MySQL runs as: %s", acc.name.user.c_str(),
                      err.c_str());
  }
  shareTmpFolder(a);
  removeForeignRunFiles(a, acc);
  handErrorLog(a, acc);
  return "";
}
