// Site deletion: what the panel runs for the site is ended, then the folder
// goes, whole, under backups/deleted/. A rename moves it there; when htdocs/
// lies on a file system of its own (a container's volume) the folder is
// copied there instead and then removed from htdocs/.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/app.h"
#include "core/backup_dirs.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/text.h"
#include "sharing/sharing.h"
#include "sites/jsdev.h"
#include "sites/site_ops.h"
#include "sites/sites.h"

namespace {

// Deeper than any project's tree; each level holds a descriptor open while
// the copy is below it.
constexpr int kMaxCopyDepth = 128;

// The names in the open folder `dirFd`, "." and ".." left out, read through a
// descriptor of its own.
bool namesIn(int dirFd, std::vector<std::string>& names) {
  int own = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* d = own >= 0 ? fdopendir(own) : nullptr;
  if (!d) {
    if (own >= 0) close(own);
    return false;
  }
  errno = 0;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  bool ok = errno == 0;
  closedir(d);
  return ok;
}

// Gives the copy `fd` the original's owner (under root), mode and times, so
// that it can go back into htdocs/ as it was. Set-id bits are not carried.
void keepAttrs(int fd, const struct stat& st) {
  if (geteuid() == 0) (void)!fchown(fd, st.st_uid, st.st_gid);
  (void)!fchmod(fd, st.st_mode & 01777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(fd, times);
}

// Copies the regular file `name` of `from` into `to`. "" or the error.
std::string copyFile(int from, int to, const std::string& name, const std::string& shown) {
  // O_NONBLOCK: a file swapped for a pipe since it was looked at must not stall the delete.
  OpenFd in(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (in.fd < 0 || fstat(in.fd, &st) != 0) return "open " + shown + ": " + errnoText(errno);
  if (!S_ISREG(st.st_mode)) return "";
  OpenFd out(openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return "create the copy of " + shown + ": " + errnoText(errno);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "read " + shown + ": " + errnoText(errno);
    if (n == 0) break;
    if (std::string err = writeAllFd(out.fd, buf.data(), size_t(n)); !err.empty())
      return "write the copy of " + shown + ": " + err;
  }
  keepAttrs(out.fd, st);
  if (close(out.release()) != 0) return "write the copy of " + shown + ": " + errnoText(errno);
  return "";
}

// Copies the link `name` of `from` into `to` as `toName`, a link with the same text.
std::string copyLink(int from, const std::string& name, int to, const std::string& toName, const struct stat& st,
                     const std::string& shown) {
  char target[PATH_MAX + 1];
  ssize_t n = readlinkat(from, name.c_str(), target, PATH_MAX);
  if (n < 0) return "read the link " + shown + ": " + errnoText(errno);
  target[n] = '\0';
  if (symlinkat(target, to, toName.c_str()) != 0) return "copy the link " + shown + ": " + errnoText(errno);
  if (geteuid() == 0) (void)!fchownat(to, toName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(to, toName.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return "";
}

std::string copyEntries(int from, int to, const std::string& shown, int depth);

// Copies the folder `name` of `from` into `to` as `toName`, its contents first.
std::string copyFolder(int from, const std::string& name, int to, const std::string& toName, const std::string& shown,
                       int depth) {
  if (depth >= kMaxCopyDepth) return shown + " lies too deep to copy";
  OpenFd src(openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (src.fd < 0 || fstat(src.fd, &st) != 0) return "open " + shown + ": " + errnoText(errno);
  if (mkdirat(to, toName.c_str(), 0700) != 0) return "create the copy of " + shown + ": " + errnoText(errno);
  OpenFd dst(openat(to, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dst.fd < 0) return "open the copy of " + shown + ": " + errnoText(errno);
  std::string err = copyEntries(src.fd, dst.fd, shown, depth + 1);
  keepAttrs(dst.fd, st);
  return err;
}

// Copies what the open folder `from` holds into the open folder `to`:
// folders, regular files, and links as links. Every entry is reached from its
// folder's descriptor and no link is followed. FIFOs, sockets and devices
// hold no data of the site's and are passed over. "" or the first error.
std::string copyEntries(int from, int to, const std::string& shown, int depth) {
  std::vector<std::string> names;
  if (!namesIn(from, names)) return "read " + shown + ": " + errnoText(errno);
  for (auto& n : names) {
    std::string path = joinPath(shown, n);
    struct stat st{};
    if (fstatat(from, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return "stat " + path + ": " + errnoText(errno);
    }
    std::string err;
    if (S_ISDIR(st.st_mode)) err = copyFolder(from, n, to, n, path, depth);
    else if (S_ISREG(st.st_mode)) err = copyFile(from, to, n, path);
    else if (S_ISLNK(st.st_mode)) err = copyLink(from, n, to, n, st, path);
    if (!err.empty()) return err;
  }
  return "";
}

// Copies the site's entry `name` of the open htdocs/ (a folder, or a link to
// the project kept elsewhere, which goes as the link) to `target`, a new name
// in the panel's private deleted-sites folder. "" or the error, with no copy left.
std::string copySite(int htdocs, const std::string& name, const std::string& dir, const std::string& target) {
  struct stat st{};
  if (fstatat(htdocs, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "stat " + dir + ": " + errnoText(errno);
  OpenFd deleted(open(dirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (deleted.fd < 0) return "open " + dirName(target) + ": " + errnoText(errno);
  // Made under a name of its own and renamed once whole, so that a copy cut
  // short never passes for the deleted site.
  std::string base = baseName(target);
  std::string part = "." + base + ".part";
  std::string err = S_ISLNK(st.st_mode) ? copyLink(htdocs, name, deleted.fd, part, st, dir)
                                        : copyFolder(htdocs, name, deleted.fd, part, dir, 0);
  if (err.empty() && renameat2(deleted.fd, part.c_str(), deleted.fd, base.c_str(), RENAME_NOREPLACE) != 0)
    err = "name the copy " + target + ": " + errnoText(errno);
  if (!err.empty()) removeTreeAt(deleted.fd, part, joinPath(dirName(target), part));
  return err;
}

// Moves the site across file systems: copied into `target`, then taken out
// of htdocs/. First it gets a hidden name, which neither the site list nor
// the web servers serve; then it is removed, as its account under root. What
// can't be removed stays there, closed, and the log names it.
std::string moveAcross(App& a, const std::string& name, const std::string& dir, const std::string& target) {
  OpenFd htdocs(open(dirName(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (htdocs.fd < 0) return "open " + dirName(dir) + ": " + errnoText(errno);
  std::string err = copySite(htdocs.fd, name, dir, target);
  if (!err.empty()) return "couldn't copy the folder to backups/deleted (" + err + "); nothing was deleted";
  OpenFd site(openat(htdocs.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string hidden = ".deleted-" + baseName(target);
  std::string gone = name;
  if (renameat2(htdocs.fd, name.c_str(), htdocs.fd, hidden.c_str(), RENAME_NOREPLACE) == 0) gone = hidden;
  std::string left = removeTreeAt(htdocs.fd, gone, joinPath(dirName(dir), gone));
  if (!left.empty()) {
    if (site.fd >= 0) (void)!fchmod(site.fd, 0);
    a.log("sites", "warn",
          "Some of " + name + " couldn't be removed from htdocs and stays, closed, in htdocs/" + gone + ":\n" +
              trimSpace(left));
  }
  return "";
}

}  // namespace

std::string deleteSite(App& a, const std::string& name) {
  std::string err;
  std::string dir = siteDir(a, name, err);
  if (!err.empty()) return err;
  // Nothing the panel runs for the site may go on inside the moved folder,
  // where a new site of the same name would see it as its own.
  SiteHalt halt(a, name, dir);
  if (!halt.err.empty()) return halt.err;
  stopShare(a, name);
  std::string deleted = a.path("backups/deleted");
  // The moved folder keeps its own modes (it may go back into htdocs/ as it
  // was); the private deleted-sites folder keeps other accounts out of it.
  makeBackupDir(a, deleted);
  std::string base = joinPath(deleted, name + "-" + formatLocal(std::time(nullptr), "%Y%m%d-%H%M%S"));
  std::string target = base;
  int rc = -1;
  // The rename moves the folder's own entry (a link there moves as the link):
  // nothing inside the site is opened, so no link in it is ever followed.
  // Never over an earlier deletion of the same name in the same second.
  for (int n = 2; n < 1000; n++) {
    rc = renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc == 0 || errno != EEXIST) break;
    target = base + "-" + std::to_string(n);
  }
  bool copied = false;
  if (rc != 0 && errno == EXDEV) {
    if (std::string why = moveAcross(a, name, dir, target); !why.empty()) return why;
    copied = true;
  } else if (rc != 0) {
    return "couldn't move the folder: " + errnoText(errno);
  }
  SiteMeta old;
  {
    auto meta = loadMeta(a);
    auto it = meta.find(name);
    if (it != meta.end()) old = it->second;
  }
  setMeta(a, name, SiteMeta{});
  std::string msg = copied ? "Copied " + name + " to backups/deleted/" + baseName(target) +
                                 " and removed it from htdocs (htdocs lies on another file system)."
                           : "Moved " + name + " to backups/deleted.";
  if (!old.DB.empty())
    msg += " Its database " + old.DB + " was kept (delete it on the Databases page if you don't need it).";
  a.log("panel", "ok", msg);
  return "";
}
