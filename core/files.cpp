/*
 * Wraps POSIX file calls in small helpers that report failure as false, as -1 with errno, or as an
 * error string that is "" on success. Reads of outside files go through regular-only opens,
 * checked with fstat on the descriptor, and through a size cap. Writes either truncate in place or
 * build a private temporary beside the target and rename it over, so readers see either the old or
 * the new content. The path helpers work on the string alone, except absPath, which reads the
 * working directory, and realPath and selfExe, which ask the kernel.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/app.h"
#include "core/text.h"

// Gives strerror's text with only its first letter lowered, so "No such file or directory" becomes
// "no such file or directory" and fits after a colon in messages.
std::string errnoText(int err) {
  std::string s = strerror(err);
  return toLower(s.substr(0, 1)) + s.substr(1);
}

OpenFd::~OpenFd() {
  if (fd >= 0) close(fd);
}

// stat follows links, so a link to a file counts and a dangling link does not. pathExists uses
// lstat, so it counts any entry, even a dangling link. An empty path is always false.
bool fileExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && lstat(path.c_str(), &st) == 0;
}

namespace {

// Opening a directory read-only can succeed, so it is refused after fstat. Interrupted reads are
// retried.
bool readFileWith(const std::string& path, int flags, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return false;
  }
  out.clear();
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return true;
}

}  // namespace

bool readFile(const std::string& path, std::string& out) { return readFileWith(path, 0, out); }

// Loops because write may take only part of the data. EINTR is retried, and any other failure ends
// the loop with that error's text.
std::string writeAllFd(int fd, const char* data, size_t len) {
  size_t off = 0;
  while (off < len) {
    ssize_t n = write(fd, data + off, len - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoText(errno);
    }
    off += size_t(n);
  }
  return "";
}

static std::string writeAll(int fd, const std::string& data) { return writeAllFd(fd, data.data(), data.size()); }

namespace {

// Opens `path` only as a regular file. O_NONBLOCK keeps the open of a FIFO
// with no writer from waiting for one, O_NOCTTY keeps a terminal from
// becoming the panel's own; the kind is then checked on what was opened, so a
// name swapped meanwhile can't slip past. -1 with errno EINVAL for another kind.
int openRegularWith(const std::string& path, int flags, mode_t mode, struct stat& st) {
  int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  // Regular files ignore O_NONBLOCK, but a child handed this descriptor may not.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int openRegularNoFollow(const std::string& path, int flags, mode_t mode) {
  struct stat st{};
  return openRegularWith(path, flags | O_NOFOLLOW, mode, st);
}

// A reported size of 0 skips the early size check and leaves the read loop to enforce the cap. On
// any failure out is emptied, its memory released, and errno set to the cause.
bool readForeignFd(int fd, size_t cap, std::string& out) {
  out.clear();
  struct stat st{};
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (st.st_size > 0 && uint64_t(st.st_size) > cap) {
    err = EFBIG;
  } else {
    // The size may change while the file is read (and some files report none):
    // reading one byte past the cap tells a file over it apart.
    out.reserve(size_t(st.st_size));
    char buf[65536];
    while (true) {
      size_t room = cap - out.size();
      // Near the cap it asks for one byte more than the room left: with cap 100 and 95 bytes in,
      // up to 6 are read, and a sixth byte makes 101 and gives EFBIG.
      ssize_t n = read(fd, buf, room < sizeof buf ? room + 1 : sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      out.append(buf, size_t(n));
      if (out.size() > cap) {
        err = EFBIG;
        break;
      }
    }
  }
  if (err == 0) return true;
  out.clear();
  out.shrink_to_fit();
  errno = err;
  return false;
}

bool readForeignFile(const std::string& path, size_t cap, FileLinks links, std::string& out) {
  out.clear();
  struct stat st{};
  int fd = openRegularWith(path, O_RDONLY | (links == FileLinks::refuse ? O_NOFOLLOW : 0), 0, st);
  if (fd < 0) return false;
  bool ok = readForeignFd(fd, cap, out);
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

int openAppendNoFollow(const std::string& path, mode_t mode) {
  return openRegularNoFollow(path, O_WRONLY | O_CREAT | O_APPEND, mode);
}

// The temporary is created 0600 with O_EXCL and O_NOFOLLOW, so nothing already there is written
// through. It gets its final mode before the rename, so the target never appears with other
// permissions. A failing close counts as a write error. On any error the temporary is removed and
// the target is left as it was.
std::string writeFileAtomic(const std::string& path, const std::string& data, mode_t mode, bool keepMode) {
  struct stat st{};
  mode_t finalMode = mode;
  // Only a file's own mode is kept: a link in its place is replaced, and its
  // target's mode says nothing about this file.
  if (keepMode && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) finalMode = st.st_mode & 07777;
  // The random part keeps anyone from making the temporary name first.
  std::string tmp, err;
  int fd = -1;
  // Up to 8 names are tried, a new one only when the last was taken; any other open failure stops
  // the loop at once.
  for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
    tmp = path + ".tmp-" + newToken().substr(0, 16);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return "open " + path + ": " + errnoText(errno);
  err = writeAll(fd, data);
  if (err.empty() && fchmod(fd, finalMode) != 0) err = errnoText(errno);
  if (close(fd) != 0 && err.empty()) err = errnoText(errno);
  if (err.empty() && rename(tmp.c_str(), path.c_str()) != 0) err = errnoText(errno);
  if (!err.empty()) {
    unlink(tmp.c_str());
    return "write " + path + ": " + err;
  }
  return "";
}

std::string writeFilePlain(const std::string& path, const std::string& data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return "open " + path + ": " + errnoText(errno);
  std::string err = writeAll(fd, data);
  close(fd);
  return err.empty() ? "" : "write " + path + ": " + err;
}

// Refuses to replace `to`. It first uses renameat2's no-replace flag. When the kernel or file
// system rejects that flag, it makes a hard link and then unlinks `from`.
bool renameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A hard link refuses a taken name too.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // A file system without hard links either: a plain rename is all there is.
  return rename(from.c_str(), to.c_str()) == 0;
}

// Creates each missing prefix in turn: for "/a/b" it checks "/a" and then "/a/b", skipping the
// empty prefix before the first slash. EEXIST from a racing creator is accepted, but the result
// must then be a directory.
std::string mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return "mkdir: empty path";
  if (dirExists(path)) return "";
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty() && !dirExists(cur)) {
      if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return "mkdir " + cur + ": " + errnoText(errno);
      if (!dirExists(cur)) return "mkdir " + cur + ": not a directory";
    }
    pos = next + 1;
  }
  return "";
}

// Removes one doubled slash at the joint or adds a missing one, so ("/r/", "/x") and ("/r", "x")
// both give "/r/x". An empty part returns the other unchanged.
std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return b.front() == '/' ? a + b.substr(1) : a + b;
  return b.front() == '/' ? a + b : a + "/" + b;
}

// Trailing slashes are dropped first, so "/a/b/" gives "b"; a name without a slash comes back
// whole.
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t at = p.rfind('/');
  return at == std::string::npos ? p : p.substr(at + 1);
}

// "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".".
std::string dirName(const std::string& path) {
  size_t at = path.rfind('/');
  if (at == std::string::npos) return ".";
  if (at == 0) return "/";
  return path.substr(0, at);
}

// Purely lexical; links are not resolved. A ".." removes the previous part, is dropped at the root
// of an absolute path, and is kept at the front of a relative one. So "/a/../../b" gives "/b",
// "../x/.." gives "..", and nothing left gives ".".
static std::string cleanPath(const std::string& p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> out;
  for (auto& part : split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!abs) out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
  std::string r = (abs ? "/" : "") + join(out, "/");
  return r.empty() ? "." : r;
}

// When the working directory can't be read, a relative path is only cleaned, not made absolute.
std::string absPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return cleanPath(path);
  return cleanPath(std::string(buf) + "/" + path);
}

std::string homeDir() {
  const char* h = getenv("HOME");
  if (h && *h) return h;
  struct passwd* pw = getpwuid(getuid());
  if (pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "";
}

// Entries come back sorted, without "." and "..". An unreadable folder gives an empty list.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = opendir(path.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

// A result that fills the whole buffer may have been cut, so it fails with ENAMETOOLONG instead.
bool readLinkText(const std::string& path, std::string& target) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  if (size_t(n) >= sizeof buf) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(buf, size_t(n));
  return true;
}

std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, size_t(n));
  // Once the program file is replaced (an upgrade) the kernel names the old
  // one "<path> (deleted)"; the program to run from now on is at <path>.
  constexpr std::string_view kGone = " (deleted)";
  // The suffix is dropped only when no file has the full name, so a file really named that way
  // keeps it.
  if (endsWith(path, kGone) && !pathExists(path)) path.resize(path.size() - kGone.size());
  return path;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return "";
  return buf;
}
