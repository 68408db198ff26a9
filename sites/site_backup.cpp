// Site backups (a zip of the site's regular files and its database dump) and
// site deletion (the folder moved, whole, under backups/deleted/).
#include "sites/site_ops.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "databases/databases.h"
#include "sharing/sharing.h"
#include "sites/sites.h"

namespace {

std::string stampNow() { return formatLocal(std::time(nullptr), "%Y%m%d-%H%M%S"); }

// Creates `<dir>/<base><ext>`, else `<base>-2<ext>`, `<base>-3<ext>`…: two backups
// in the same second never share a file. The descriptor, or -1 with `err` set.
int createUnique(const std::string& dir, const std::string& base, const std::string& ext, std::string& path,
                 std::string& err) {
  for (int n = 1; n < 1000; n++) {
    path = joinPath(dir, n == 1 ? base + ext : base + "-" + std::to_string(n) + ext);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      err = "open " + path + ": " + errnoText(errno);
      return -1;
    }
  }
  err = "open " + path + ": " + errnoText(EEXIST);
  return -1;
}

// The zip being written and the number of site files stored so far.
struct ZipWriter {
  archive* ar = nullptr;
  int files = 0;
  std::vector<char> buf = std::vector<char>(256 * 1024);

  bool open(int fd) {
    ar = archive_write_new();
    archive_write_set_format_zip(ar);
    archive_write_set_options(ar, "zip:compression=deflate");
    archive_write_set_bytes_in_last_block(ar, 1);
    return archive_write_open_fd(ar, fd) == ARCHIVE_OK;
  }

  // Stores the open regular file `fd` as `name`; false when its entry couldn't be made.
  bool addFile(int fd, const std::string& name, const struct stat* st) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    struct stat info{};
    if (st) info = *st;
    else fstat(fd, &info);
    archive_entry_set_size(e, info.st_size);
    archive_entry_set_perm(e, info.st_mode & 07777);
    if (st) archive_entry_set_mtime(e, st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    bool ok = archive_write_header(ar, e) == ARCHIVE_OK;
    archive_entry_free(e);
    if (!ok) return false;
    // A read error midway leaves the entry short; the file still counts.
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || archive_write_data(ar, buf.data(), size_t(n)) < 0) break;
    }
    return true;
  }

  void finish() {
    if (!ar) return;
    archive_write_close(ar);
    archive_write_free(ar);
    ar = nullptr;
  }
};

// Walks the folder `dirFd` depth first, names in ascending byte order, adding
// every regular file under `prefix`; links are never followed.
void walk(ZipWriter& z, int dirFd, const std::string& prefix) {
  DIR* d = fdopendir(dirFd);
  if (!d) {
    close(dirFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  int fd = dirfd(d);
  for (auto& n : names) {
    struct stat st{};
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (n == "node_modules") continue;
      int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(z, sub, prefix + n + "/");
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // O_NONBLOCK: a file swapped for a pipe since the look above must not stall the backup.
    int f = openat(fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) continue;
    struct stat now{};
    if (fstat(f, &now) == 0 && S_ISREG(now.st_mode) && z.addFile(f, prefix + n, &now)) z.files++;
    close(f);
  }
  closedir(d);
}

void addDatabase(App& a, ZipWriter& z, const std::string& name) {
  auto meta = loadMeta(a);
  auto it = meta.find(name);
  if (it == meta.end() || it->second.DB.empty()) return;
  std::string err;
  std::string dump = dumpDB(a, it->second.DB, a.path("tmp"), err);
  if (!err.empty()) {
    a.log("sites", "warn", "The database wasn't included: " + err);
    return;
  }
  int fd = open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    z.addFile(fd, name + "-database.sql", nullptr);
    close(fd);
  }
  unlink(dump.c_str());
}

}  // namespace

std::string deleteSite(App& a, const std::string& name) {
  std::string err;
  std::string dir = siteDir(a, name, err);
  if (!err.empty()) return err;
  stopShare(a, name);
  std::string deleted = a.path("backups/deleted");
  mkdirAll(deleted, 0755);
  std::string base = joinPath(deleted, name + "-" + stampNow());
  std::string target = base;
  int rc = -1;
  // Never over an earlier deletion of the same name in the same second.
  for (int n = 2; n < 1000; n++) {
    rc = renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc == 0 || errno != EEXIST) break;
    target = base + "-" + std::to_string(n);
  }
  if (rc != 0) return "couldn't move the folder (is a file open?): " + errnoText(errno);
  SiteMeta old;
  {
    auto meta = loadMeta(a);
    auto it = meta.find(name);
    if (it != meta.end()) old = it->second;
  }
  setMeta(a, name, SiteMeta{});
  std::string msg = "Moved " + name + " to backups/deleted.";
  if (!old.DB.empty())
    msg += " Its database " + old.DB + " was kept (delete it on the Databases page if you don't need it).";
  a.log("panel", "ok", msg);
  return "";
}

void backupSite(App& a, const std::string& name) {
  std::string err;
  std::string dir = siteDir(a, name, err);
  if (!err.empty()) {
    a.log("sites", "error", err);
    return;
  }
  a.log("sites", "info", "Backing up " + name + "…");
  std::string folder = a.path("backups/sites");
  mkdirAll(folder, 0755);
  std::string path;
  int fd = createUnique(folder, name + "-" + stampNow(), ".zip", path, err);
  if (fd < 0) {
    a.log("sites", "error", err);
    return;
  }
  ZipWriter z;
  if (z.open(fd)) {
    int top = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top >= 0) walk(z, top, name + "/");
    addDatabase(a, z, name);
  }
  z.finish();
  close(fd);
  a.log("sites", "ok", sprintf_("Backup of %s saved (%d files): %s", name.c_str(), z.files, path.c_str()));
}
