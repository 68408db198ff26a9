#include "core/inside_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/files.h"
#include "core/text.h"

namespace {

// Closes `fd` without losing the errno of what failed before.
void closeKeepingErrno(int fd) {
  int err = errno;
  close(fd);
  errno = err;
}

// The parts of `rel`, empty and "." ones left out; false with errno EXDEV
// when it would lead out of the folder.
bool partsOf(const std::string& rel, std::vector<std::string>& parts) {
  if (!rel.empty() && rel[0] == '/') {
    errno = EXDEV;
    return false;
  }
  for (auto& p : split(rel, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      errno = EXDEV;
      return false;
    }
    parts.push_back(p);
  }
  return true;
}

// After an open of `name` failed: ELOOP when a link stands there, whatever
// the open itself said (a link where a folder is wanted gives ENOTDIR).
void namesLinkRefusal(int dirFd, const std::string& name) {
  int err = errno;
  struct stat st{};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
  errno = err;
}

// A descriptor of the folder holding the last of `parts` (a copy of `dirFd`
// for a single part), each folder on the way opened from the one before and
// none followed; -1 with errno.
int openHolder(int dirFd, const std::vector<std::string>& parts) {
  int cur = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; cur >= 0 && i + 1 < parts.size(); i++) {
    int next = openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) namesLinkRefusal(cur, parts[i]);
    closeKeepingErrno(cur);
    cur = next;
  }
  return cur;
}

}  // namespace

int openInside(int dirFd, const std::string& rel, int flags) {
  std::vector<std::string> parts;
  if (!partsOf(rel, parts)) return -1;
  flags |= O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (parts.empty()) return openat(dirFd, ".", flags);
  int holder = openHolder(dirFd, parts);
  if (holder < 0) return -1;
  int fd = openat(holder, parts.back().c_str(), flags);
  if (fd < 0) namesLinkRefusal(holder, parts.back());
  closeKeepingErrno(holder);
  return fd;
}

bool lstatInside(const std::string& dir, const std::string& rel, struct stat& st) {
  std::vector<std::string> parts;
  if (!partsOf(rel, parts)) return false;
  int top = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return false;
  bool ok = false;
  if (parts.empty()) {
    ok = fstat(top, &st) == 0;
  } else {
    int holder = openHolder(top, parts);
    ok = holder >= 0 && fstatat(holder, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (holder >= 0) closeKeepingErrno(holder);
  }
  closeKeepingErrno(top);
  return ok;
}

bool readForeignFileInside(const std::string& dir, const std::string& rel, size_t cap, std::string& out) {
  out.clear();
  int top = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return false;
  int fd = openInside(top, rel, O_RDONLY);
  closeKeepingErrno(top);
  if (fd < 0) return false;
  bool ok = readForeignFd(fd, cap, out);
  closeKeepingErrno(fd);
  return ok;
}
