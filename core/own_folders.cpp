#include "core/own_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include "core/files.h"
#include "core/layout.h"
#include "core/process.h"
#include "core/text.h"

namespace {

// Deeper than anything the panel or a server makes; a tree past it is
// someone's trap, and each level holds a descriptor open.
constexpr int kMaxTreeDepth = 256;

// The attribute that holds a POSIX access list.
constexpr const char* kAccessList = "system.posix_acl_access";

// What is kept of one line the account's child says, before its path is
// put in the user's words: room for the longest path.
constexpr size_t kMaxSaidLine = 8192;

// The entries of the open folder `dirFd`, "." and ".." left out. The listing
// reads through a descriptor of its own, rewound, so it never depends on
// where an earlier listing of the same folder stopped.
bool entriesOf(int dirFd, std::vector<std::string>& names, int& err) {
  int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir) {
    err = errno;
    if (listFd >= 0) close(listFd);
    return false;
  }
  rewinddir(dir);
  while (true) {
    errno = 0;
    dirent* e = readdir(dir);
    if (!e) {
      err = errno;
      break;
    }
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(dir);
  return err == 0;
}

// The rule behind othersCanChange; `listed` tells whether an access list is
// set, asked only when the mode leaves it open.
template <class Listed>
bool writableByOthers(const struct stat& st, Listed listed) {
  if (st.st_mode & S_IWOTH) return true;
  if (!(st.st_mode & S_IWGRP)) return false;
  // With an access list the group bits are its mask: a named account or
  // group may write through it, whatever the entry's own group.
  return st.st_gid != 0 || listed();
}

// What one removal reports of what stayed: a screenful, each line bounded,
// whatever the size of the tree.
struct Leftovers {
  static constexpr size_t kMaxLines = 20;
  static constexpr size_t kMaxLineBytes = 400;
  std::vector<std::string> lines;
  size_t more = 0;

  void add(std::string line) {
    if (lines.size() >= kMaxLines) {
      more++;
      return;
    }
    if (line.size() > kMaxLineBytes) line = line.substr(0, kMaxLineBytes) + "…";
    lines.push_back(std::move(line));
  }
  size_t count() const { return lines.size() + more; }
  std::string text() const {
    std::string out = join(lines, "\n");
    if (more) out += sprintf_("\n… and %zu more", more);
    return out;
  }
};

// How long an account gets to empty one of its folders: a large
// node_modules takes minutes on a slow disk.
constexpr auto kEmptyAsOwnerLimit = std::chrono::minutes(10);

// Where the account's child finds the folder it empties: its standard
// input, opened by root. No path is resolved that the account could swap,
// and the folder is reached even below folders the account may not enter.
constexpr const char* kHandedFolder = "/proc/self/fd/0";

// setpriv's words for the owner of `st`: the account with its own groups
// when the system knows it; else its number alone, with the folder's group
// unless that is root's.
std::vector<std::string> ownerIdentity(const struct stat& st) {
  std::string uid = "--reuid=" + std::to_string(st.st_uid);
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found)
    return {uid, "--regid=" + std::to_string(pw.pw_gid), "--init-groups"};
  gid_t gid = st.st_gid != 0 ? st.st_gid : 65534;
  return {uid, "--regid=" + std::to_string(gid), "--clear-groups"};
}

// A program's full path, looked up on the panel's own PATH: the child is
// given the short list of names another account gets.
std::string programPath(const char* name) {
  std::string found = lookPath(name);
  return found.empty() ? std::string("/usr/bin/") + name : found;
}

// One line the account's find said, in the words of the path the user
// knows, without the program's name in front.
std::string ownerSaid(std::string line, const std::string& find, const std::string& shown) {
  if (startsWith(line, find + ": ")) line.erase(0, find.size() + 2);
  return replaceAll(line, kHandedFolder, shown);
}

// Hands each line the child says on `fd` to `said` until it ends or
// `deadline` passes: false then.
bool readLinesUntil(int fd, std::chrono::steady_clock::time_point deadline,
                    const std::function<void(const std::string&)>& said) {
  std::string line;
  char buf[8192];
  while (true) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (wait.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, int(std::min<long long>(wait.count(), 60000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; i++) {
      if (buf[i] != '\n') {
        if (line.size() < kMaxSaidLine) line += buf[i];
        continue;
      }
      said(line);
      line.clear();
    }
  }
  if (!line.empty()) said(line);
  return true;
}

// Empties the open folder `fd` (`st` as fstat shows it, at `shown`) with
// the rights of its owner alone, so that what that account can't delete
// (root's, a third account's, moved in by it) stays. Its descriptor is the
// child's standard input, and find keeps to its file system. What stayed
// goes into `left`.
void emptyAsOwner(int fd, const struct stat& st, const std::string& shown, Leftovers& left) {
  std::string as = accountName(st.st_uid);
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return left.add("couldn't empty " + shown + " as " + as + ": " + errnoText(errno));
  SpawnSpec s;
  s.argv = ownerIdentity(st);
  s.argv.insert(s.argv.begin(), programPath("setpriv"));
  std::string find = programPath("find");
  s.argv.insert(s.argv.end(), {"--", find, "-H", kHandedFolder, "-xdev", "-mindepth", "1", "-delete"});
  EnvMap env = EnvMap::fromList(otherAccountEnv(EnvMap::fromProcess().toList()));
  s.env = &env;
  s.dir = "/";
  s.stdinFd = fd;
  s.stderrFd = errPipe[1];
  std::string err;
  pid_t pid = spawnProcess(s, err);
  close(errPipe[1]);
  if (pid < 0) {
    close(errPipe[0]);
    return left.add("couldn't empty " + shown + " as " + as + ": " + err);
  }
  size_t before = left.count();
  bool inTime = readLinesUntil(errPipe[0], std::chrono::steady_clock::now() + kEmptyAsOwnerLimit,
                               [&](const std::string& line) { left.add(ownerSaid(line, find, shown)); });
  close(errPipe[0]);
  if (!inTime) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!inTime) left.add("emptying " + shown + " as " + as + " took too long; the rest is left in place");
  else if (left.count() == before && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    left.add("couldn't empty " + shown + " as " + as);
}

// Whether accounts other than the owner (and root) may write the open entry.
bool openToOthers(int fd, const struct stat& st) {
  return writableByOthers(st, [fd] { return fgetxattr(fd, kAccessList, nullptr, 0) > 0; });
}

// One removal of a tree. It keeps to the file system the tree starts on.
// Under root no folder is emptied with more rights than those of an account
// that may have put it where it stands. Moving a folder into another takes
// the right to write both, so a folder that only its owner may write, or
// whose parent only root may write, was put there by its owner or by root:
// a folder of root's then is root's to empty, and one of another account's
// goes with that account's rights. Any other folder may have been moved in
// by an account that may not delete what it holds (root's files, a third
// account's), so it stays whole. A file or link is only a name: whoever put
// it there could have deleted it where it was.
class TreeRemoval {
 public:
  std::string run(int dirFd, const std::string& name, const std::string& shown) {
    struct stat parent{};
    bool parentOpen = root_ && (fstat(dirFd, &parent) != 0 || openToOthers(dirFd, parent));
    remove(dirFd, name, shown, parentOpen, 0);
    return left_.text();
  }

 private:
  // Removes the entry `name` of the open folder `dirFd`; `parentOpen` says
  // whether accounts other than its owner may write that folder.
  void remove(int dirFd, const std::string& name, const std::string& shown, bool parentOpen, int depth) {
    if (unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return;
    int unlinkErr = errno;
    if (unlinkErr != EISDIR && unlinkErr != EPERM) return left_.add("remove " + shown + ": " + errnoText(unlinkErr));
    if (depth > kMaxTreeDepth) return left_.add("remove " + shown + ": it lies too deep");
    // A folder: opened without following, so a link swapped in meanwhile is
    // refused here and taken away as a link on the next try.
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == ELOOP || (e == ENOTDIR && unlinkErr == EISDIR)) return remove(dirFd, name, shown, parentOpen, depth + 1);
      if (e == ENOTDIR) return left_.add("remove " + shown + ": " + errnoText(unlinkErr));
      if (e != ENOENT) left_.add("open " + shown + ": " + errnoText(e));
      return;
    }
    size_t before = left_.count();
    bool emptied = empty(fd, shown, parentOpen, depth);
    close(fd);
    // What stayed below is named already; the folder that holds it is not.
    if (emptied && unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && left_.count() == before)
      left_.add("remove " + shown + ": " + errnoText(errno));
  }

  // Empties the open folder `fd`, or names why it stays whole: false then.
  bool empty(int fd, const std::string& shown, bool parentOpen, int depth) {
    struct stat st{};
    if (fstat(fd, &st) != 0) {
      left_.add("stat " + shown + ": " + errnoText(errno));
      return false;
    }
    if (!devKnown_) {
      dev_ = st.st_dev;
      devKnown_ = true;
    }
    if (st.st_dev != dev_) {
      left_.add(shown + " is on another file system; left in place");
      return false;
    }
    bool open = root_ && openToOthers(fd, st);
    if (root_ && parentOpen && open) {
      left_.add(shown + " can be changed by other accounts; left in place");
      return false;
    }
    // The parent, which only root may change or which the account couldn't
    // have moved this folder into, holds it in place while its owner empties
    // it; root then removes it if empty.
    if (root_ && st.st_uid != 0) {
      emptyAsOwner(fd, st, shown, left_);
      return true;
    }
    // A folder of our own that we may not write into is opened up first.
    if (st.st_uid == geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
      (void)!fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    std::vector<std::string> names;
    int listErr = 0;
    if (!entriesOf(fd, names, listErr)) left_.add("read " + shown + ": " + errnoText(listErr));
    for (auto& n : names) remove(fd, n, joinPath(shown, n), open, depth + 1);
    return true;
  }

  bool root_ = geteuid() == 0;
  bool devKnown_ = false;
  dev_t dev_ = 0;
  Leftovers left_;
};

std::string chownOpen(int fd, const std::string& path, uid_t uid, gid_t gid, int depth);

// Hands over everything in the open folder `dirFd`, named `path` in errors.
std::string chownContents(int dirFd, const std::string& path, uid_t uid, gid_t gid, int depth) {
  if (depth > kMaxTreeDepth) return path + " lies too deep";
  std::vector<std::string> names;
  int listErr = 0;
  if (!entriesOf(dirFd, names, listErr)) return "read " + path + ": " + errnoText(listErr);
  for (auto& n : names) {
    std::string child = joinPath(path, n);
    struct stat st{};
    if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return "stat " + child + ": " + errnoText(errno);
      continue;
    }
    // A link stays as it is: nothing is handed over through one.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : O_NONBLOCK | O_NOCTTY);
    int fd = openat(dirFd, n.c_str(), flags);
    if (fd < 0) {
      if (errno != ENOENT) return "open " + child + ": " + errnoText(errno);
      continue;
    }
    std::string err = chownOpen(fd, child, uid, gid, depth + 1);
    close(fd);
    if (!err.empty()) return err;
  }
  return "";
}

// What the descriptor shows is what changes hands: a folder after its
// contents, a regular file only while it has no other name elsewhere.
std::string chownOpen(int fd, const std::string& path, uid_t uid, gid_t gid, int depth) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return "stat " + path + ": " + errnoText(errno);
  if (S_ISDIR(st.st_mode)) {
    std::string err = chownContents(fd, path, uid, gid, depth);
    if (!err.empty()) return err;
  } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return "";
  }
  if ((st.st_uid != uid || st.st_gid != gid) && fchown(fd, uid, gid) != 0)
    return "chown " + path + ": " + errnoText(errno);
  return "";
}

// One look at `path`: "" when it is the folder wanted (made, handed over or
// tightened as needed); else why not, with `misplaced` set when something
// else stands in its place.
std::string settleFolder(const std::string& path, uid_t uid, gid_t gid, mode_t mode, bool& misplaced) {
  misplaced = false;
  bool made = mkdir(path.c_str(), mode & 0777) == 0;
  if (!made && errno != EEXIST) return "mkdir " + path + ": " + errnoText(errno);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    misplaced = err == ELOOP || err == ENOTDIR;
    if (!misplaced) return "open " + path + ": " + errnoText(err);
    struct stat st{};
    bool link = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return path + (link ? " isn't a folder: it is a link" : " isn't a folder");
  }
  struct stat st{};
  std::string err;
  if (fstat(fd, &st) != 0) {
    err = "stat " + path + ": " + errnoText(errno);
  } else if (made) {
    // The file-creation mask may have taken bits the folder needs.
    if ((st.st_uid != uid || st.st_gid != gid) && fchown(fd, uid, gid) != 0) err = "chown " + path + ": " + errnoText(errno);
    else if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) err = "chmod " + path + ": " + errnoText(errno);
  } else if (st.st_uid != uid && st.st_uid != geteuid()) {
    misplaced = true;
    err = path + " belongs to another account (" + accountName(st.st_uid) + ")";
  } else {
    if (st.st_uid != uid) err = chownOpen(fd, path, uid, gid, 0);
    mode_t tight = st.st_mode & 07777 & mode;
    if (err.empty() && (st.st_mode & 07777) != tight && fchmod(fd, tight) != 0)
      err = "chmod " + path + ": " + errnoText(errno);
  }
  close(fd);
  return err;
}

// More links on one path than the kernel itself follows is a loop or a trap.
constexpr int kMaxLinks = 40;

// The names of `path` in order; empty ones and "." say nothing.
std::deque<std::string> stepsOf(const std::string& path) {
  std::deque<std::string> steps;
  for (auto& part : split(path, "/"))
    if (!part.empty() && part != ".") steps.push_back(part);
  return steps;
}

// "/", where every walk starts, judged as a step of its own.
std::string judgeFolderStep(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return dir + " can't be checked: " + errnoText(errno);
  if (st.st_uid != 0) return dir + " belongs to " + accountName(st.st_uid);
  if (othersCanChange(dir, st) && !(st.st_mode & S_ISVTX)) return dir + " can be changed by other accounts";
  return "";
}

}  // namespace

std::string removeTreeAt(int dirFd, const std::string& name, const std::string& shown) {
  return TreeRemoval().run(dirFd, name, shown);
}

std::string removeTreeNoFollow(const std::string& path) {
  int parent = open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return errno == ENOENT ? "" : "open " + dirName(path) + ": " + errnoText(errno);
  std::string err = removeTreeAt(parent, baseName(path), path);
  close(parent);
  return err;
}

std::string chownTreeNoFollow(const std::string& dir, uid_t uid, gid_t gid) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return dir + " isn't a folder: " + errnoText(errno);
  std::string err = chownOpen(fd, dir, uid, gid, 0);
  close(fd);
  return err;
}

std::string ensureFolderOf(const std::string& path, uid_t uid, gid_t gid, mode_t mode, Misplaced what) {
  bool misplaced = false;
  std::string err = settleFolder(path, uid, gid, mode, misplaced);
  if (!misplaced || what == Misplaced::refuse) return err;
  std::string gone = removeTreeNoFollow(path);
  if (!gone.empty()) return err + "; " + gone;
  return settleFolder(path, uid, gid, mode, misplaced);
}

std::string ensureOwnFolder(const std::string& path, mode_t mode, Misplaced what) {
  return ensureFolderOf(path, geteuid(), getegid(), mode, what);
}

std::string removeEntriesExcept(const std::string& dir,
                                const std::function<bool(const std::string& name, const struct stat& st)>& keep) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return errno == ENOENT ? "" : "open " + dir + ": " + errnoText(errno);
  std::vector<std::string> names;
  int listErr = 0;
  std::string report;
  if (!entriesOf(dfd, names, listErr)) report = "read " + dir + ": " + errnoText(listErr) + "\n";
  for (auto& n : names) {
    struct stat st{};
    if (fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || keep(n, st)) continue;
    std::string err = removeTreeAt(dfd, n, joinPath(dir, n));
    if (!err.empty()) report += err + "\n";
  }
  close(dfd);
  return report;
}

namespace {

// The walk behind makeRootOnlyPath and onlyRootCanChange; with `makeMissing`
// off, the walk ends at the first step that doesn't exist, which is root's to make.
std::string walkRootOnlyPath(const std::string& path, bool makeMissing) {
  std::deque<std::string> todo;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return "the current folder can't be found: " + errnoText(errno);
    todo = stepsOf(cwd);
  }
  for (auto& part : stepsOf(path)) todo.push_back(part);
  // Every folder on the way to `at` has been judged, and `at` holds no link:
  // so the kernel, given the same path, reaches the same folder.
  std::string at = "/";
  if (std::string why = judgeFolderStep(at); !why.empty()) return why;
  int links = 0;
  while (!todo.empty()) {
    std::string part = todo.front();
    todo.pop_front();
    if (part == "..") {
      at = dirName(at);
      continue;
    }
    std::string step = joinPath(at, part);
    struct stat st{};
    if (lstat(step.c_str(), &st) != 0) {
      if (errno != ENOENT) return step + " can't be checked: " + errnoText(errno);
      if (!makeMissing) return "";
      // Made now rather than later: in a folder others may add names to, a
      // name left free could be taken between this walk and its use.
      if (mkdir(step.c_str(), 0755) != 0 && errno != EEXIST) return step + " can't be made: " + errnoText(errno);
      if (lstat(step.c_str(), &st) != 0) return step + " can't be checked: " + errnoText(errno);
    }
    if (st.st_uid != 0) return step + " belongs to " + accountName(st.st_uid);
    if (S_ISLNK(st.st_mode)) {
      // Root's link in a folder no other account can take it from: what it
      // points to is walked in its place.
      if (++links > kMaxLinks) return step + " leads through too many links";
      std::string target;
      if (!readLinkText(step, target)) return step + " can't be read: " + errnoText(errno);
      if (!target.empty() && target[0] == '/') at = "/";
      auto more = stepsOf(target);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    // Root's file, which no other account can swap for a link: the path
    // leads nowhere, and its use fails with the system's own reason.
    if (!S_ISDIR(st.st_mode)) return "";
    // A sticky folder lets others add names but never take root's away.
    if (othersCanChange(step, st) && !(st.st_mode & S_ISVTX)) return step + " can be changed by other accounts";
    at = step;
  }
  // The folder itself must be root's alone, sticky or not.
  struct stat st{};
  if (stat(at.c_str(), &st) != 0) return at + " can't be checked: " + errnoText(errno);
  if (othersCanChange(at, st)) return at + " can be changed by other accounts";
  return "";
}

}  // namespace

std::string makeRootOnlyPath(const std::string& path) { return walkRootOnlyPath(path, true); }

std::string onlyRootCanChange(const std::string& path) { return walkRootOnlyPath(path, false); }

std::string accountName(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return "user " + std::to_string(uid);
}

bool othersCanChange(const std::string& path, const struct stat& st) {
  return writableByOthers(st, [&] { return hasAccessList(path); });
}

bool hasAccessList(const std::string& path) { return lgetxattr(path.c_str(), kAccessList, nullptr, 0) > 0; }
