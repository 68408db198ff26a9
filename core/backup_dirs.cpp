#include "core/backup_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/app.h"
#include "core/files.h"
#include "core/private_file.h"
#include "core/text.h"

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// Older trees are a few levels deep (backups/databases/daily/<day>/<dump>);
// anything deeper was put there by hand and is left as it is.
constexpr int kMaxDepth = 8;

// Sets the mode of the open file or folder when it differs; true when it was open to others.
bool tighten(int fd, mode_t mode) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || (st.st_mode & 07777) == mode) return false;
  fchmod(fd, mode);  // a folder of another owner stays as it is; its files are still 0600
  return true;
}

std::vector<std::string> entries(int dirFd) {
  std::vector<std::string> names;
  int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return names;
  DIR* d = fdopendir(listFd);
  if (!d) {
    close(listFd);
    return names;
  }
  while (dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// Tightens what the folder `dirFd` holds: sub-folders 0700, regular files 0600;
// links are never followed. The entries of `keepInside` (a name in this
// folder) keep their modes.
void tightenTree(int dirFd, int depth, const std::string& keepInside) {
  for (auto& n : entries(dirFd)) {
    // O_NONBLOCK: whatever lies here, opening it must not wait.
    int fd = openat(dirFd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (fstat(fd, &st) == 0) {
      if (S_ISREG(st.st_mode)) {
        tighten(fd, kFileMode);
      } else if (S_ISDIR(st.st_mode)) {
        tighten(fd, kFolderMode);
        if (n != keepInside && depth < kMaxDepth) tightenTree(fd, depth + 1, "");
      }
    }
    close(fd);
  }
}

// Creates the folder 0700, or tightens it when it exists; a link the user put
// in a folder's place is followed (a backups folder on another disk). Sets
// `wasOpen` when an existing folder was open to other accounts.
std::string privateFolder(const std::string& path, bool& wasOpen) {
  wasOpen = false;
  if (mkdir(path.c_str(), kFolderMode) == 0) return "";
  if (errno != EEXIST) return "mkdir " + path + ": " + errnoText(errno);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "mkdir " + path + ": " + errnoText(errno == ENOTDIR ? EEXIST : errno);
  wasOpen = tighten(fd, kFolderMode);
  close(fd);
  return "";
}

}  // namespace

bool inBackups(const App& a, const std::string& path) {
  std::string top = a.path("backups");
  return path == top || startsWith(path, top + "/");
}

std::string makeBackupDir(const App& a, const std::string& dir) {
  if (!inBackups(a, dir)) return "mkdir " + dir + ": not inside the backups folder";
  std::string top = a.path("backups");
  bool wasOpen = false;
  std::string err = privateFolder(top, wasOpen);
  if (!err.empty()) return err;
  if (wasOpen) {
    // Left by an older version, whose backups and dumps were readable by all.
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      tightenTree(fd, 1, "deleted");
      close(fd);
    }
  }
  std::string cur = top;
  for (auto& part : split(dir.substr(top.size()), "/")) {
    if (part.empty()) continue;
    cur = joinPath(cur, part);
    err = privateFolder(cur, wasOpen);
    if (!err.empty()) return err;
  }
  return "";
}

void sweepBackupLeftovers(const App& a) {
  removeStalePartsBelow(a.path("backups"), kMaxDepth, {a.path("backups/deleted")});
}
