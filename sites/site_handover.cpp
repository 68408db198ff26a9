// A new site's folder under a root panel: handed to the account PHP runs as
// once root has filled it; or made by a project generator run as that
// account in a folder of its own, and moved from there into htdocs/.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/process.h"
#include "core/text.h"
#include "sites/jsdev.h"
#include "sites/line_reader.h"
#include "sites/newsite.h"
#include "sites/site_account.h"

namespace {

// Runs `argv` as the account `as` to its end; "" or why it failed, with the
// last lines it printed.
std::string runAsAccount(App& a, const std::vector<std::string>& argv, const SiteAccount& as) {
  std::string err;
  EnvMap env = EnvMap::fromList(a.panelEnv());
  setAccountEnv(as, env);  // root's own environment stays with root
  auto run = startPiped(argv, env, "/", err, as);
  if (!run) return err;
  LineReader reader{run->out};
  std::deque<std::string> last;
  std::string line;
  while (reader.next(line)) {
    last.push_back(line.substr(0, 300));
    if (last.size() > 3) last.pop_front();
  }
  int code = run->wait();
  if (code == 0) return "";
  std::string said;
  for (auto& l : last) said += (said.empty() ? "" : "; ") + trimSpace(l);
  return sprintf_("%s stopped with an error (code %d)", baseName(argv[0]).c_str(), code) +
         (said.empty() ? "" : ": " + said);
}

// What stands at `name` in the folder `dirFd` is still the folder `was`
// (same device and inode, not a link); else the account swapped it, and
// root moved in the account's choice: it goes back into the generator's
// folder `genFd` under a fresh name, to be removed with that folder, with
// the account's rights. Root removes nothing of the account's choosing:
// `placed` is cleared, and should the move fail, what stands there stays.
std::string checkLanded(int dirFd, const std::string& name, const std::string& shown, const struct stat& was,
                        int genFd, bool& placed) {
  struct stat now{};
  if (fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode) &&
      now.st_dev == was.st_dev && now.st_ino == was.st_ino)
    return "";
  std::string err = "the project folder was swapped while it moved to " + shown;
  placed = false;
  std::string back = "swapped-" + newToken().substr(0, 16);
  if (renameat2(dirFd, name.c_str(), genFd, back.c_str(), RENAME_NOREPLACE) != 0)
    return err + "; what stands there now stays: " + errnoText(errno);
  return err;
}

// Puts the project `made` into `site` when htdocs/ (open as `parentFd`) lies
// on another file system; `placed` as for moveOut. "" or the error.
std::string copyProjectAs(App& a, const std::string& made, int parentFd, const std::string& site,
                          const SiteAccount& to, bool& placed) {
  // Root makes the site's folder, real and empty, and hands it over; the
  // account copies its project into it, so the copy reads only what the
  // account may read and writes only into a folder of its own.
  std::string base = baseName(site);
  if (mkdirat(parentFd, base.c_str(), 0700) != 0) {
    if (errno == EEXIST) return "a site called " + base + " already exists";
    return "mkdir " + site + ": " + errnoText(errno);
  }
  placed = true;
  OpenFd dst(openat(parentFd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dst.fd < 0) return "open " + site + ": " + errnoText(errno);
  if (fchown(dst.fd, to.uid, to.gid) != 0) return "chown " + site + ": " + errnoText(errno);
  std::string err = runAsAccount(
      a, {"/bin/cp", "-R", "-P", "-T", "--preserve=mode,timestamps,links", "--", made, site}, to);
  if (!err.empty()) return "couldn't copy the project to " + site + ": " + err;
  if (fchmod(dst.fd, 0755) != 0) return "chmod " + site + ": " + errnoText(errno);
  return "";
}

}  // namespace

std::string handOverSite(const std::string& dir, const SiteAccount& to) {
  if (to.isPanel()) return "";
  if (std::string err = chownTreeNoFollow(dir, to.uid, to.gid); !err.empty()) return err;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "open " + dir + ": " + errnoText(errno);
  std::string err;
  if (fchmod(fd, 0755) != 0) err = "chmod " + dir + ": " + errnoText(errno);
  close(fd);
  return err;
}

GeneratorFolder::~GeneratorFolder() {
  if (path.empty()) return;
  std::string left = removeTreeNoFollow(path);
  if (!left.empty() && app) app->log("sites", "warn", "Some of tmp/" + baseName(path) + " couldn't be removed:\n" + left);
}

std::string GeneratorFolder::make(App& a, const SiteAccount& to) {
  std::string tmp = a.path("tmp");
  if (std::string err = ensureOwnFolder(tmp, 0755, Misplaced::remove); !err.empty()) return err;
  // A fresh name: nothing another account made first is ever used.
  std::string made;
  for (int attempt = 0; attempt < 8 && made.empty(); attempt++) {
    std::string candidate = joinPath(tmp, "newsite-" + newToken().substr(0, 16));
    if (mkdir(candidate.c_str(), 0700) == 0) made = candidate;
    else if (errno != EEXIST) return "mkdir " + candidate + ": " + errnoText(errno);
  }
  if (made.empty()) return "mkdir " + joinPath(tmp, "newsite-…") + ": " + errnoText(EEXIST);
  path = made;
  app = &a;
  OpenFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return "open " + path + ": " + errnoText(errno);
  if (fchown(fd.fd, to.uid, to.gid) != 0) return "chown " + path + ": " + errnoText(errno);
  return "";
}

std::string GeneratorFolder::moveOut(App& a, const std::string& name, const std::string& site, const SiteAccount& to,
                                     bool& placed) {
  std::string made = joinPath(path, name);
  // tmp/ is root's, so the generator folder stays this one; inside it the
  // account may swap entries at any moment. The project is looked at once,
  // through a descriptor, and what lands in htdocs/ is checked to be it.
  OpenFd gen(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (gen.fd < 0) return "open " + path + ": " + errnoText(errno);
  OpenFd project(openat(gen.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (project.fd < 0) {
    if (errno == ENOENT) return "";  // nothing made: the caller finds no manifest
    if (errno == ELOOP || errno == ENOTDIR) return made + " isn't a folder";
    return "open " + made + ": " + errnoText(errno);
  }
  struct stat st{};
  if (fstat(project.fd, &st) != 0) return "stat " + made + ": " + errnoText(errno);
  if (st.st_uid != to.uid) return made + " doesn't belong to " + to.user;
  OpenFd parent(open(dirName(site).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) return "open " + dirName(site) + ": " + errnoText(errno);
  std::string base = baseName(site);
  if (renameat2(gen.fd, name.c_str(), parent.fd, base.c_str(), RENAME_NOREPLACE) == 0) {
    placed = true;
    if (std::string err = checkLanded(parent.fd, base, site, st, gen.fd, placed); !err.empty()) return err;
  } else if (errno == EXDEV) {
    return copyProjectAs(a, made, parent.fd, site, to, placed);
  } else if (errno == EEXIST) {
    return "a site called " + base + " already exists";
  } else {
    return "move " + made + " to " + site + ": " + errnoText(errno);
  }
  if (fchmod(project.fd, 0755) != 0) return "chmod " + site + ": " + errnoText(errno);
  return "";
}
