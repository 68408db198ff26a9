#include "sites/site_account.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/app.h"
#include "core/files.h"
#include "core/layout.h"
#include "core/own_folders.h"
#include "core/process.h"
#include "core/text.h"
#include "servers/phpini.h"
#include "servers/worker_folders.h"
#include "servers/worker_user.h"

namespace {

// Deeper than any project's tree. Each level holds a descriptor and its
// listing open, so a tree made deep on purpose is looked at only this far.
constexpr int kMaxDepth = 128;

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

// Whether the account may add and remove entries in the folder `path`, open as `st`.
bool accountMayChange(const std::string& path, const struct stat& st, const AccountIds& who) {
  // An access list may grant what the mode bits don't show: the tool finds out itself.
  return accountMay(st, who, 03) || hasAccessList(path);
}

// Looks at the open folder `fd` and what it holds, and closes it. Only the
// entries the listing calls folders (or can't tell) are opened: a project's
// files far outnumber its folders.
std::string closedFolderAt(int fd, const std::string& path, const AccountIds& who, int depth) {
  struct stat st{};
  if (fstat(fd, &st) == 0 && !accountMayChange(path, st, who)) {
    close(fd);
    return path;
  }
  DIR* d = depth < kMaxDepth ? fdopendir(fd) : nullptr;
  if (!d) {
    close(fd);
    return "";
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) names.emplace_back(e->d_name);
  }
  std::string closed;
  for (auto& n : names) {
    // A link or a file fails to open here; neither is looked at.
    int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0 && !(closed = closedFolderAt(sub, joinPath(path, n), who, depth + 1)).empty()) break;
  }
  closedir(d);
  return closed;
}

// The files in a site's top folder that npm and Composer rewrite in place.
const char* const kToolFiles[] = {"package.json", "package-lock.json", "composer.json", "composer.lock"};

// The first of kToolFiles in the open folder `fd` that the account may not
// read and write, "" when none. Only regular files are judged: a link's
// target is no business of the check, and the tool reports the rest itself.
std::string closedToolFileAt(int fd, const std::string& path, const AccountIds& who) {
  for (const char* name : kToolFiles) {
    struct stat st{};
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string file = joinPath(path, name);
    if (!accountMay(st, who, 06) && !hasAccessList(file)) return file;
  }
  return "";
}

std::string handOverCommand(const std::string& to, const std::string& dir) {
  return "chown -R " + to + " " + shellWord(dir);
}

// "" when the account can change every folder of the site and the files its
// tools rewrite, else the refusal naming the first it can't.
std::string siteOpenTo(const std::string& dir, const SiteAccount& as) {
  auto ids = accountIds(as.user);
  if (!ids) return "";
  ids->uid = as.uid;
  std::string closed = firstPlaceClosedTo(dir, *ids);
  if (closed.empty()) return "";
  return closed + " can't be changed by " + as.user + ", the account this site's tools run as. " +
         "Hand the whole site to it with: " + handOverCommand(as.user + ":" + as.group, dir);
}

// PHP run as another account reads the panel's php.ini, whose temporary
// folders are root's tmp/, closed to that account (Composer says so on every
// run, and PHP's temporary files fail). The file in the folder made here,
// which PHP reads after php.ini, names the account's TMPDIR instead, or PHP's
// default when it has none. Root owns the folder and the file.
std::string preparePHPSettingsFor(App& a, SiteAccount& as) {
  std::string dir = a.path("config/php-site-tools");
  if (contains(dir, ":")) return "";  // PHP would read it as two folders
  std::string err = ensureOwnFolder(a.path("config"), 0755, Misplaced::refuse);
  if (err.empty()) err = ensureOwnFolder(dir, 0755, Misplaced::refuse);
  if (!err.empty()) return err;
  std::string file = joinPath(dir, "temp-folders.ini");
  std::string want = setPHPWritePaths(
      "; Written by Wendlor Panel: PHP run for a site as another account keeps\n"
      "; its temporary files in that account's own folder.\n",
      "${TMPDIR}", "\n");
  std::string have;
  if (!readFile(file, have) || have != want) err = writeFileAtomic(file, want, 0644, false);
  if (err.empty()) as.phpSettings = dir;
  return err;
}

// The worker account; with `forTools` its home and temporary folder made ready in tmp/.
std::string workerAccount(App& a, bool forTools, SiteAccount& out) {
  WorkerAccount w = apacheWorker();
  SiteAccount acc{w.user, w.group};
  if (!workerIds(w, acc.uid, acc.gid)) return "the account " + w.user + " isn't known to this system";
  if (!forTools) return (out = acc), "";
  if (std::string err = prepareWorkerFolderFor(a, "home", 0700, w); !err.empty()) return err;
  if (std::string err = prepareWorkerFolderFor(a, "php", 0700, w); !err.empty()) return err;
  if (std::string err = preparePHPSettingsFor(a, acc); !err.empty()) return err;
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
  if (f.owner == 0)
    return "Wendlor Panel runs as root and runs no site's tools as root, but " + dir +
           " belongs to root. Hand the site to the web servers' account with: " + handOverCommand(f.worker, dir);
  if (!f.ownerKnown)
    return sprintf_("%s belongs to user %u, an account this system doesn't know, so none of its tools are run",
                    dir.c_str(), unsigned(f.owner));
  return (out = SiteRunner::owner), "";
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
  return f;
}

std::string firstPlaceClosedTo(const std::string& dir, const AccountIds& who) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string closed = closedToolFileAt(fd, dir, who);
  if (closed.empty()) return closedFolderAt(fd, dir, who, 0);  // which closes fd
  close(fd);
  return closed;
}

std::string siteAccountOf(App& a, const std::string& dir, SiteAccount& out) {
  SiteFolderFacts f = siteFolderFacts(dir);
  SiteRunner runner;
  if (std::string err = chooseSiteRunner(f, dir, runner); !err.empty()) return err;
  if (runner == SiteRunner::panel) {
    out = SiteAccount{};
    return "";
  }
  SiteAccount as;
  std::string err = runner == SiteRunner::worker ? workerAccount(a, true, as) : ownerAccount(f.owner, as);
  if (err.empty() && runner == SiteRunner::owner) err = preparePHPSettingsFor(a, as);
  if (err.empty()) err = siteOpenTo(dir, as);
  if (err.empty()) out = as;
  return err;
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
  // The leading empty entry keeps the system's own folder of PHP settings,
  // which loads the distribution's extensions.
  if (!who.phpSettings.empty()) env.set("PHP_INI_SCAN_DIR", ":" + who.phpSettings);
}
