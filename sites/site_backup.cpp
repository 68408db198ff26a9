// Site backups: a zip of the site's regular files and its database dump.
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
#include "core/backup_dirs.h"
#include "core/files.h"
#include "core/private_file.h"
#include "core/text.h"
#include "databases/databases.h"
#include "sites/sites.h"

namespace {

std::string stampNow() { return formatLocal(std::time(nullptr), "%Y%m%d-%H%M%S"); }

// Why libarchive gave up: the system's error when it names one (a full disk),
// else its own text.
std::string archiveError(archive* ar) {
  int e = archive_errno(ar);
  if (e > 0) return errnoText(e);
  const char* s = archive_error_string(ar);
  return s ? s : "the archive couldn't be written";
}

// The zip being written, the number of site files stored so far, and the
// first write error: once the archive has failed, nothing more is written.
struct ZipWriter {
  archive* ar = nullptr;
  int files = 0;
  std::string failed;
  std::vector<char> buf = std::vector<char>(256 * 1024);

  bool open(int fd) {
    ar = archive_write_new();
    archive_write_set_format_zip(ar);
    archive_write_set_options(ar, "zip:compression=deflate");
    archive_write_set_bytes_in_last_block(ar, 1);
    return check(archive_write_open_fd(ar, fd));
  }

  // Notes a failed archive call; true when `rc` is no failure.
  bool check(la_ssize_t rc) {
    if (rc >= ARCHIVE_WARN) return true;
    if (failed.empty()) failed = archiveError(ar);
    return false;
  }

  // Stores the open regular file `fd` as `name`; false when its entry
  // couldn't be made or the archive failed (then `failed` says why).
  bool addFile(int fd, const std::string& name, const struct stat* st) {
    if (!failed.empty()) return false;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    struct stat info{};
    if (st) info = *st;
    else fstat(fd, &info);
    archive_entry_set_size(e, info.st_size);
    archive_entry_set_perm(e, info.st_mode & 07777);
    if (st) archive_entry_set_mtime(e, st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    int rc = archive_write_header(ar, e);
    archive_entry_free(e);
    // A refused entry (a name the format can't hold) only skips the file.
    if (rc == ARCHIVE_FAILED) return false;
    if (!check(rc)) return false;
    // A read error midway leaves the entry short; the file still counts.
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      la_ssize_t w = archive_write_data(ar, buf.data(), size_t(n));
      if (!check(w)) return false;
      if (w < n) break;  // the file grew since: the entry holds the size it had
    }
    return check(archive_write_finish_entry(ar));
  }

  // Writes the zip's directory and ends the archive; false when that failed.
  bool finish() {
    if (!ar) return false;
    bool ok = failed.empty() ? check(archive_write_close(ar)) : false;
    archive_write_free(ar);
    ar = nullptr;
    return ok;
  }

  ~ZipWriter() {
    if (ar) archive_write_free(ar);
  }
};

// Deeper than any project's tree. Each level holds a descriptor open while the
// walk is below it, so a tree made deep on purpose (by the worker account, in
// a site of a panel run as root) must not use up the panel's descriptors.
constexpr int kMaxWalkDepth = 128;

// Walks the folder `dirFd` depth first, names in ascending byte order, adding
// every regular file under `prefix`; links are never followed, and every
// entry is opened from the folder's descriptor, so a folder swapped for a link
// meanwhile is passed over, never entered. Folders deeper than kMaxWalkDepth
// are passed over too. Stops when the archive fails.
void walk(ZipWriter& z, int dirFd, const std::string& prefix, int depth = 0) {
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
    if (!z.failed.empty()) break;
    struct stat st{};
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (n == "node_modules" || depth >= kMaxWalkDepth) continue;
      int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(z, sub, prefix + n + "/", depth + 1);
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
  if (it == meta.end() || it->second.DB.empty() || !z.failed.empty()) return;
  // The dump is read back by its name: it is made in a folder of the
  // panel's own in tmp/ that nobody else can enter (0700), removed with the
  // dump when this returns.
  mkdirAll(a.path("tmp"), 0755);
  PrivateFolder scratch;
  std::string err = scratch.create(a.path("tmp"), "site-dump");
  std::string dump = err.empty() ? dumpDB(a, it->second.DB, scratch.tmpPath, err) : "";
  if (!err.empty()) {
    a.log("sites", "warn", "The database wasn't included: " + err);
    return;
  }
  int fd = open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    z.addFile(fd, name + "-database.sql", nullptr);
    close(fd);
  }
}

// Writes the site's zip into `out`; "" or why the archive failed.
std::string writeZip(App& a, PrivateFile& out, const std::string& name, const std::string& dir, int& files) {
  ZipWriter z;
  if (z.open(out.fd)) {
    // The site's own folder may be a link (a project kept elsewhere): that
    // folder is the site. The link stands in htdocs/, which only the panel's
    // own account can change, so following it is that account's choice.
    // Links inside the site are never followed.
    int top = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return "open " + dir + ": " + errnoText(errno);
    walk(z, top, name + "/");
    addDatabase(a, z, name);
  }
  bool closed = z.finish();
  files = z.files;
  if (!z.failed.empty()) return z.failed;
  return closed ? "" : "the archive couldn't be written";
}

}  // namespace

void backupSite(App& a, const std::string& name) {
  std::string err;
  std::string dir = siteDir(a, name, err);
  if (!err.empty()) {
    a.log("sites", "error", err);
    return;
  }
  a.log("sites", "info", "Backing up " + name + "…");
  std::string folder = a.path("backups/sites");
  makeBackupDir(a, folder);
  PrivateFile out;
  err = out.create(folder, name + "-" + stampNow(), ".zip");
  if (!err.empty()) {
    a.log("sites", "error", err);
    return;
  }
  int files = 0;
  err = writeZip(a, out, name, dir, files);
  if (err.empty()) err = out.commit();
  if (!err.empty()) {
    out.discard();
    a.log("sites", "error", sprintf_("Backup of %s failed: %s", name.c_str(), err.c_str()));
    return;
  }
  a.log("sites", "ok", sprintf_("Backup of %s saved (%d files): %s", name.c_str(), files, out.path.c_str()));
}
