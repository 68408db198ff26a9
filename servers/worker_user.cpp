/*
 * Chooses the worker account the web servers run as under root, looks up its ids and groups, and
 * checks whether it can pass through every folder on a path. These checks feed the htdocs 403
 * warning and sendmailProgram. sendmailProgram copies the mail program into <root>/tools when the
 * worker can't reach its folder. preparePHPWritesFor hands PHP's log and tmp folders to the
 * worker, and commandAsAccount wraps a command in setpriv so that it runs as a given account.
 */
#include "servers/worker_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/app.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "servers/worker_folders.h"

// The first candidate with a known account wins. With none, "nobody" is used, with the group
// "nogroup" when nobody's own group can't be found.
WorkerAccount pickWorkerAccount(const std::vector<std::string>& candidates, const AccountLookup& lookup) {
  for (auto& name : candidates)
    if (auto group = lookup(name)) return {name, *group};
  auto group = lookup("nobody");
  return {"nobody", group ? *group : "nogroup"};
}

std::optional<std::string> systemAccountGroup(const std::string& user) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
  group gr{};
  group* g = nullptr;
  char gbuf[4096];
  // An account whose group has no name still counts, with its group given as the number, for
  // example "33".
  if (getgrgid_r(pw.pw_gid, &gr, gbuf, sizeof gbuf, &g) != 0 || !g) return std::to_string(pw.pw_gid);
  return std::string(g->gr_name);
}

bool runningAsRoot() { return geteuid() == 0; }

WorkerAccount apacheWorker() { return pickWorkerAccount({"www-data", "_www", "apache", "http"}, systemAccountGroup); }

WorkerAccount nginxWorker() { return pickWorkerAccount({"www-data", "_www", "nginx", "http"}, systemAccountGroup); }

bool workerIds(const WorkerAccount& w, uid_t& uid, gid_t& gid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwnam_r(w.user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return false;
  uid = found->pw_uid;
  gid = found->pw_gid;
  group gr{};
  group* g = nullptr;
  char gbuf[4096];
  // A named group replaces the primary gid only when it resolves. The function returns false only
  // when the user is unknown, and then leaves uid and gid untouched.
  if (!w.group.empty() && getgrnam_r(w.group.c_str(), &gr, gbuf, sizeof gbuf, &g) == 0 && g) gid = g->gr_gid;
  return true;
}

void preparePHPWrites(App& a) {
  if (runningAsRoot()) preparePHPWritesFor(a, apacheWorker());
}

void preparePHPWritesFor(App& a, const WorkerAccount& w) {
  uid_t uid = 0;
  gid_t gid = 0;
  // An unknown worker account leaves everything as it is, without a message.
  if (!workerIds(w, uid, gid)) return;
  // An error log PHP can't write only loses PHP's messages.
  handLogFile(a, "php_error.log", uid, gid);
  // Sessions, uploads and temporary files go into a folder of the worker's own.
  if (std::string err = prepareWorkerFolderFor(a, "php", 0700, w); !err.empty())
    a.log("php", "warn", "PHP can't keep sessions and uploads: " + err);
  if (dirExists(a.path("phpmyadmin"))) {
    if (std::string err = prepareWorkerFolderFor(a, "phpmyadmin", 0700, w); !err.empty())
      a.log("php", "warn", "phpMyAdmin can't keep its temporary files: " + err);
  }
}

std::optional<AccountIds> accountIds(const std::string& user) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
  AccountIds ids;
  ids.uid = found->pw_uid;
  // getgrouplist returns -1 when 64 entries are too few and sets n to the count needed, so the
  // second call gets a list of that size.
  std::vector<gid_t> groups(64);
  int n = int(groups.size());
  if (getgrouplist(user.c_str(), found->pw_gid, groups.data(), &n) < 0) {
    groups.resize(size_t(n));
    getgrouplist(user.c_str(), found->pw_gid, groups.data(), &n);
  }
  groups.resize(size_t(std::max(n, 0)));
  ids.gids.assign(groups.begin(), groups.end());
  // The primary group is added when the list lacks it.
  if (std::find(ids.gids.begin(), ids.gids.end(), found->pw_gid) == ids.gids.end()) ids.gids.push_back(found->pw_gid);
  return ids;
}

bool accountMay(const struct stat& st, const AccountIds& who, unsigned rwx) {
  // The permission class that applies is the first that matches: owner, group, others.
  unsigned bits = st.st_mode & 07;
  // Only the first matching class counts. For a folder of mode 0701 owned by another account,
  // whose group the account is in, the group bits are 0 and the account is refused, though others
  // may pass.
  if (st.st_uid == who.uid) bits = (st.st_mode >> 6) & 07;
  else if (std::find(who.gids.begin(), who.gids.end(), st.st_gid) != who.gids.end()) bits = (st.st_mode >> 3) & 07;
  return (bits & rwx) == rwx;
}

std::string firstClosedFolder(const std::string& path, const AccountIds& who) {
  std::string sofar = "/";
  std::vector<std::string> parts;
  for (auto& p : split(path, "/"))
    if (!p.empty()) parts.push_back(p);
  // Checks search permission on /, then on each deeper folder. For /home/ann/htdocs with /home/ann
  // at 0700 and another owner, "/home/ann" is returned. A missing step or one that isn't a folder
  // ends the walk with "", so a path not made yet counts as reachable.
  for (size_t i = 0;; i++) {
    struct stat st{};
    if (stat(sofar.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    if (!accountMay(st, who, 01)) return sofar;
    if (i == parts.size()) return "";
    sofar = joinPath(sofar, parts[i]);
  }
}

std::string htdocsUnreachableText(const App& a) {
  if (!runningAsRoot()) return "";
  WorkerAccount w = apacheWorker();
  auto ids = accountIds(w.user);
  if (!ids) return "";
  std::string closed = firstClosedFolder(a.path("htdocs"), *ids);
  if (closed.empty()) return "";
  return sprintf_("The web servers run as %s, which can't enter %s, so your sites answer 403 Forbidden. ",
                  w.user.c_str(), closed.c_str()) +
         closedFolderAdvice(closed);
}

std::string closedFolderAdvice(const std::string& closed) {
  return "Use a root folder elsewhere (start the panel with WENDLOR_ROOT set, for example to /srv/wendlor), or let "
         "the account through with: chmod o+x " +
         shellWord(closed);
}

namespace {

// The copy is current: the same file (a hard link), or one of the same size
// and modification time.
bool sameProgram(const std::string& exe, const std::string& copy) {
  struct stat a{}, b{};
  if (stat(exe.c_str(), &a) != 0 || lstat(copy.c_str(), &b) != 0 || !S_ISREG(b.st_mode)) return false;
  // The same inode means an earlier link() placed the copy. Otherwise the size and the nanosecond
  // modification time, which placeProgram copies, must match.
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Puts a copy of `exe` at `copy` through a temporary name beside it; "" or the error.
std::string placeProgram(const std::string& exe, const std::string& copy) {
  // The pid-suffixed name beside the copy keeps the rename on one filesystem, so the copy is
  // replaced in one step.
  std::string tmp = copy + ".tmp-" + std::to_string(getpid());
  unlink(tmp.c_str());
  // A hard link fails across filesystems. The file is then copied and given exe's times, so
  // sameProgram recognises it at the next call.
  if (link(exe.c_str(), tmp.c_str()) != 0) {
    std::error_code ec;
    std::filesystem::copy_file(exe, tmp, ec);
    if (ec) return ec.message();
    struct stat st{};
    if (stat(exe.c_str(), &st) == 0) {
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      utimensat(AT_FDCWD, tmp.c_str(), times, 0);
    }
  }
  chmod(tmp.c_str(), 0755);
  if (rename(tmp.c_str(), copy.c_str()) != 0) {
    std::string err = errnoText(errno);
    unlink(tmp.c_str());
    return err;
  }
  return "";
}

}  // namespace

std::string sendmailProgram(const App& a, const std::string& exe) {
  // exe is kept for a normal user, for an unknown worker, or when the worker can already enter
  // exe's folder; a failed copy also falls back to exe.
  if (!runningAsRoot()) return exe;
  auto ids = accountIds(apacheWorker().user);
  if (!ids || firstClosedFolder(dirName(exe), *ids).empty()) return exe;
  std::string bin = a.path("tools");
  mkdirAll(bin, 0755);
  std::string copy = joinPath(bin, "wendlor-sendmail");
  if (sameProgram(exe, copy)) return copy;
  return placeProgram(exe, copy).empty() ? copy : exe;
}

std::vector<std::string> commandAsAccount(const WorkerAccount& w, const std::vector<std::string>& argv) {
  // setpriv drops the rights and then runs the program itself in the same process.
  std::string setpriv = lookPath("setpriv");
  if (setpriv.empty()) setpriv = "/usr/bin/setpriv";
  // The group defaults to the user name when it is empty; --init-groups adds the account's
  // supplementary groups.
  std::vector<std::string> words = {setpriv, "--reuid=" + w.user, "--regid=" + (w.group.empty() ? w.user : w.group),
                                    "--init-groups", "--"};
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}
