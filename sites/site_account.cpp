#include "sites/site_account.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/app.h"
#include "core/files.h"
#include "core/layout.h"
#include "core/own_folders.h"
#include "core/process.h"
#include "core/text.h"
#include "servers/worker_folders.h"
#include "servers/worker_user.h"

namespace {

// Deeper than any project; each level holds a descriptor open.
constexpr int kMaxDepth = 256;

// An account of the system's user database, found by its number.
struct KnownAccount {
  std::string name, home;
  gid_t gid = 0;
};

bool accountOf(uid_t uid, KnownAccount& out) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  out = {found->pw_name, found->pw_dir ? found->pw_dir : "", found->pw_gid};
  return true;
}

// Why an entry another account could change fails the check; "" when it can't.
std::string changeableBy(const struct stat& st, const std::string& path) {
  if (st.st_uid != 0) return path + " belongs to " + accountName(st.st_uid);
  return othersCanChange(path, st) ? path + " can be changed by other accounts" : "";
}

// The names in the open folder, "." and ".." left out; false when it can't be read.
bool namesIn(int dirFd, std::vector<std::string>& names) {
  int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!d) {
    if (listFd >= 0) close(listFd);
    return false;
  }
  errno = 0;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  bool ok = errno == 0;
  closedir(d);
  return ok;
}

std::string rootOnlyAt(int dirFd, const std::string& path, int depth) {
  if (depth > kMaxDepth) return path + " lies too deep to be checked";
  std::vector<std::string> names;
  if (!namesIn(dirFd, names)) return path + " can't be read";
  for (auto& n : names) {
    std::string child = joinPath(path, n);
    struct stat st{};
    if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISLNK(st.st_mode)) continue;
    if (std::string why = changeableBy(st, child); !why.empty()) return why;
    if (!S_ISDIR(st.st_mode)) continue;
    int fd = openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return child + " can't be checked: " + errnoText(errno);
    std::string why = rootOnlyAt(fd, child, depth + 1);
    close(fd);
    if (!why.empty()) return why;
  }
  return "";
}

// The worker account; with `forTools` its home and temporary folder made ready in tmp/.
std::string workerAccount(App& a, bool forTools, SiteAccount& out) {
  WorkerAccount w = apacheWorker();
  SiteAccount acc{w.user, w.group};
  if (!workerIds(w, acc.uid, acc.gid)) return "the account " + w.user + " isn't known to this system";
  if (!forTools) return (out = acc), "";
  if (std::string err = prepareWorkerFolderFor(a, "home", 0700, w); !err.empty()) return err;
  if (std::string err = prepareWorkerFolderFor(a, "php", 0700, w); !err.empty()) return err;
  acc.home = a.path("tmp/home");
  acc.tmp = a.path("tmp/php");
  out = acc;
  return "";
}

// Another account by its number, with the home the system gives it.
std::string ownerAccount(uid_t uid, SiteAccount& out) {
  KnownAccount known;
  if (!accountOf(uid, known)) return "user " + std::to_string(uid) + " isn't known to this system";
  SiteAccount acc{known.name, systemAccountGroup(known.name).value_or(std::to_string(known.gid)), uid, known.gid};
  acc.home = known.home;
  out = acc;
  return "";
}

}  // namespace

std::string chooseSiteRunner(const SiteFolderFacts& f, const std::string& dir, SiteRunner& out) {
  out = SiteRunner::panel;
  if (!f.panelIsRoot) return "";
  if (!f.realFolder) return dir + " isn't a folder";
  if (f.owner == f.workerUid) return (out = SiteRunner::worker), "";
  if (f.owner != 0) {
    if (!f.ownerKnown)
      return sprintf_("%s belongs to user %u, an account this system doesn't know, so none of its tools are run",
                      dir.c_str(), unsigned(f.owner));
    return (out = SiteRunner::owner), "";
  }
  if (f.rootOnly.empty()) return "";
  return "Wendlor Panel runs as root and runs a site's tools as root only where no other account can change them, "
         "but " + f.rootOnly + ". Hand the site to the web servers' account with: chown -R " + f.worker + " " +
         shellWord(dir);
}

SiteFolderFacts siteFolderFacts(const std::string& dir) {
  SiteFolderFacts f;
  f.panelIsRoot = runningAsRoot();
  if (!f.panelIsRoot) return f;
  WorkerAccount w = apacheWorker();
  f.worker = w.user + ":" + w.group;
  gid_t gid = 0;
  if (!workerIds(w, f.workerUid, gid)) f.workerUid = uid_t(-1);
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return f;
  f.realFolder = true;
  f.owner = st.st_uid;
  KnownAccount known;
  f.ownerKnown = accountOf(st.st_uid, known);
  if (f.owner == 0) {
    f.rootOnly = onlyRootCanChange(dir);
    if (f.rootOnly.empty()) f.rootOnly = rootOnlyBelow(dir);
  }
  return f;
}

std::string rootOnlyBelow(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return dir + " can't be checked: " + errnoText(errno);
  std::string why = rootOnlyAt(fd, dir, 0);
  close(fd);
  return why;
}

std::string siteAccountOf(App& a, const std::string& dir, SiteAccount& out) {
  SiteFolderFacts f = siteFolderFacts(dir);
  SiteRunner runner;
  if (std::string err = chooseSiteRunner(f, dir, runner); !err.empty()) return err;
  switch (runner) {
    case SiteRunner::worker:
      return workerAccount(a, true, out);
    case SiteRunner::owner:
      return ownerAccount(f.owner, out);
    case SiteRunner::panel:
      break;
  }
  out = SiteAccount{};
  return "";
}

std::string newSiteAccount(App& a, bool forTools, SiteAccount& out) {
  if (!runningAsRoot()) {
    out = SiteAccount{};
    return "";
  }
  return workerAccount(a, forTools, out);
}

void setAccountEnv(const SiteAccount& who, EnvMap& env) {
  if (who.isPanel()) return;
  env = EnvMap::fromList(otherAccountEnv(env.toList()));
  env.set("HOME", who.home);
  env.set("USER", who.user);
  env.set("LOGNAME", who.user);
  if (who.tmp.empty()) env.unset("TMPDIR");
  else env.set("TMPDIR", who.tmp);
}
