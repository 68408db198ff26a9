#include "core/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/text.h"

namespace {

constexpr const char* kPartMark = ".part-";

std::string partName(const std::string& name) { return "." + name + kPartMark + newToken(); }

// A lock on a folder for as long as this lives. Writers hold it shared while
// they create a temporary and lock it; a sweep holds it exclusively. So a
// sweep never sees a living writer's temporary before its own lock is on it.
struct FolderLock {
  int fd = -1;
  bool held = false;
  FolderLock(const std::string& dir, int op) {
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int rc;
    while ((rc = flock(fd, op)) != 0 && errno == EINTR) {
    }
    held = rc == 0;
  }
  ~FolderLock() {
    if (fd >= 0) close(fd);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
};

// The names in the open folder `dfd`, "." and ".." left out.
std::vector<std::string> namesIn(int dfd) {
  std::vector<std::string> names;
  int listFd = fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return names;
  DIR* d = fdopendir(listFd);
  if (!d) {
    close(listFd);
    return names;
  }
  rewinddir(d);  // the copy shares its position with `dfd`, which an earlier listing moved
  while (dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// Removes the stale temporaries of the folder `dir` (open as `dfd`, locked exclusively).
void sweepLocked(int dfd, const std::string& dir) {
  for (auto& n : namesIn(dfd)) {
    if (!isPartName(n)) continue;
    int fd = openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    // Unlocked means its writer is gone: the lock lives as long as any
    // descriptor of the writer (or of the child program it handed one to).
    if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (S_ISREG(st.st_mode)) {
        unlinkat(dfd, n.c_str(), 0);
      } else {
        removeTreeAt(dfd, n, joinPath(dir, n));
      }
    }
    close(fd);
  }
}

// Sweeps the open folder `dfd` (at `dir`), then the folders it holds, down
// to `depthLeft` more levels. Links are never entered.
void sweepTree(int dfd, const std::string& dir, int depthLeft, const std::vector<std::string>& keepOut) {
  // Busy: a living writer is at work in it; the next writer there sweeps.
  if (flock(dfd, LOCK_EX | LOCK_NB) == 0) {
    sweepLocked(dfd, dir);
    flock(dfd, LOCK_UN);
  }
  if (depthLeft <= 0) return;
  for (auto& n : namesIn(dfd)) {
    std::string path = joinPath(dir, n);
    if (isPartName(n) || std::find(keepOut.begin(), keepOut.end(), path) != keepOut.end()) continue;
    int fd = openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // a file, a link, or gone
    sweepTree(fd, path, depthLeft - 1, keepOut);
    close(fd);
  }
}

// Makes a rename in `dir` last through a power loss.
void syncFolder(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

bool isPartName(const std::string& name) {
  size_t mark = name.rfind(kPartMark);
  if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 2) return false;
  std::string random = name.substr(mark + std::strlen(kPartMark));
  if (random.empty()) return false;
  for (char c : random)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void removeStalePartsBelow(const std::string& dir, int maxDepth, const std::vector<std::string>& keepOut) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  sweepTree(fd, dir, maxDepth, keepOut);
  close(fd);
}

void removeStaleParts(const std::string& dir) {
  // Busy (a writer creating its file, or the folder is itself a temporary
  // being filled): the next writer sweeps.
  FolderLock lock(dir, LOCK_EX | LOCK_NB);
  if (lock.held) sweepLocked(lock.fd, dir);
}

int createPartFile(const std::string& dir, const std::string& name, mode_t mode, std::string& tmpPath) {
  tmpPath.clear();
  removeStaleParts(dir);
  FolderLock lock(dir, LOCK_SH);
  if (lock.fd < 0) return -1;
  for (int attempt = 0; attempt < 8; attempt++) {
    std::string path = joinPath(dir, partName(name));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      flock(fd, LOCK_EX | LOCK_NB);  // a new file: nobody else holds it
      tmpPath = path;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  return -1;
}

std::string PrivateFile::create(const std::string& dir, const std::string& base, const std::string& ext) {
  discard();
  dir_ = dir;
  base_ = base;
  ext_ = ext;
  path.clear();
  fd = createPartFile(dir, base + ext, 0600, tmpPath);
  return fd >= 0 ? "" : "open " + joinPath(dir, base + ext) + ": " + errnoText(errno);
}

std::string PrivateFile::commit() {
  if (fd < 0) return "write " + joinPath(dir_, base_ + ext_) + ": not open";
  std::string target = joinPath(dir_, base_ + ext_);
  if (fsync(fd) != 0) {
    std::string err = "write " + target + ": " + errnoText(errno);
    discard();
    return err;
  }
  // The lock stays on until the rename is done, so no sweep takes the file meanwhile.
  int rc = -1;
  for (int n = 1; n < 1000; n++) {
    target = joinPath(dir_, n == 1 ? base_ + ext_ : base_ + "-" + std::to_string(n) + ext_);
    rc = renameNoReplace(tmpPath, target) ? 0 : -1;
    if (rc == 0 || errno != EEXIST) break;
  }
  if (rc != 0) {
    std::string err = "rename " + target + ": " + errnoText(errno);
    discard();
    return err;
  }
  syncFolder(dir_);
  int fdNow = fd;
  fd = -1;
  tmpPath.clear();
  if (close(fdNow) != 0) {
    std::string err = "write " + target + ": " + errnoText(errno);
    unlink(target.c_str());
    return err;
  }
  path = target;
  return "";
}

void PrivateFile::discard() {
  if (fd >= 0) close(fd);
  fd = -1;
  if (!tmpPath.empty()) unlink(tmpPath.c_str());
  tmpPath.clear();
}

std::string PartFile::create(const std::string& target, mode_t mode) {
  discard();
  fd = createPartFile(dirName(target), baseName(target), mode, tmpPath);
  // A second descriptor of the same open file keeps the lock once the
  // writer's own is closed.
  if (fd >= 0 && (lockFd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0)) >= 0) return "";
  int e = errno;
  discard();
  return "open " + target + ": " + errnoText(e);
}

bool PartFile::closeFile() {
  int f = fd;
  fd = -1;
  return f < 0 || close(f) == 0;
}

bool PartFile::moveTo(const std::string& target) {
  if (tmpPath.empty()) {
    errno = ENOENT;
    return false;
  }
  if (rename(tmpPath.c_str(), target.c_str()) != 0) return false;
  tmpPath.clear();
  discard();
  return true;
}

void PartFile::discard() {
  closeFile();
  if (!tmpPath.empty()) unlink(tmpPath.c_str());
  tmpPath.clear();
  if (lockFd_ >= 0) close(lockFd_);
  lockFd_ = -1;
}

std::string PrivateFolder::create(const std::string& parent, const std::string& name) {
  discard();
  path = joinPath(parent, name);
  removeStaleParts(parent);
  FolderLock lock(parent, LOCK_SH);
  if (lock.fd < 0) return "mkdir " + path + ": " + errnoText(errno);
  for (int attempt = 0; attempt < 8; attempt++) {
    tmpPath = joinPath(parent, partName(name));
    if (mkdir(tmpPath.c_str(), 0700) == 0) {
      // Shared: the writers of the files inside take the folder's lock shared too.
      lockFd_ = open(tmpPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (lockFd_ >= 0 && flock(lockFd_, LOCK_SH | LOCK_NB) == 0) return "";
      int e = errno;
      discard();
      return "mkdir " + path + ": " + errnoText(e);
    }
    if (errno != EEXIST) break;
  }
  int e = errno;
  tmpPath.clear();
  return "mkdir " + path + ": " + errnoText(e);
}

std::string PrivateFolder::commit() {
  if (tmpPath.empty()) return "rename " + path + ": not created";
  if (!renameNoReplace(tmpPath, path)) {
    std::string err = "rename " + path + ": " + errnoText(errno);
    discard();
    return err;
  }
  syncFolder(dirName(path));
  tmpPath.clear();
  if (lockFd_ >= 0) close(lockFd_);
  lockFd_ = -1;
  return "";
}

void PrivateFolder::discard() {
  if (!tmpPath.empty()) {
    removeTreeNoFollow(tmpPath);
  }
  tmpPath.clear();
  if (lockFd_ >= 0) close(lockFd_);
  lockFd_ = -1;
}
