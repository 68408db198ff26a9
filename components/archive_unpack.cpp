// Unpacking a component's archive into its staging folder. Both formats take
// a first pass to find the top folder (the one holding the marker file), then
// a second that writes everything below it. Every write happens relative to an
// open folder that was reached without following a symbolic link, so a link
// stored earlier in an archive can never carry a later entry outside.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <deque>

#include "components/archive.h"
#include "components/component.h"
#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/text.h"

namespace {

constexpr long long kTarFileLimit = 2147483648LL;     // 2 GiB per tar entry
constexpr long long kSingleFileLimit = 524288000LL;  // 500 MiB for one file taken out of a tarball

// An open archive reader, freed when it goes out of scope.
struct Reader {
  struct archive* ar = nullptr;
  ~Reader() {
    if (ar) archive_read_free(ar);
  }
  std::string error() const {
    const char* e = archive_error_string(ar);
    return e ? e : "unreadable archive";
  }
  std::string open(const std::string& path, bool tar) {
    ar = archive_read_new();
    if (tar) {
      archive_read_support_filter_gzip(ar);
      archive_read_support_format_tar(ar);
    } else {
      archive_read_support_format_zip(ar);
    }
    if (archive_read_open_filename(ar, path.c_str(), 1 << 17) != ARCHIVE_OK) return error();
    return "";
  }
  // The next entry; false at the end or on an error (then `err` is set).
  bool next(archive_entry*& e, std::string& err) {
    int r = archive_read_next_header(ar, &e);
    if (r == ARCHIVE_EOF) return false;
    if (r < ARCHIVE_WARN) {
      err = error();
      return false;
    }
    return true;
  }
};

std::string entryName(archive_entry* e) {
  const char* n = archive_entry_pathname_utf8(e);
  if (!n) n = archive_entry_pathname(e);
  return n ? n : "";
}

std::string normalName(archive_entry* e, bool tar) {
  std::string n = entryName(e);
  if (tar) {
    if (startsWith(n, "./")) n.erase(0, 2);
  } else {
    n = replaceAll(n, "\\", "/");
  }
  return n;
}

std::string sysError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + errnoText(err);
}

// Folders below the staging folder, opened one element at a time without
// following links. The last folder opened is kept, since entries come grouped.
struct Staging {
  explicit Staging(std::string p) : path(std::move(p)) {}
  std::string path;
  int root = -1;
  std::string lastDir;
  int lastFd = -1;

  ~Staging() {
    if (lastFd >= 0) ::close(lastFd);
    if (root >= 0) ::close(root);
  }
  std::string open() {
    root = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return root < 0 ? sysError("open", path, errno) : "";
  }
  void remove() {
    if (lastFd >= 0) ::close(lastFd);
    lastFd = -1;
    lastDir.clear();
    removeTreeNoFollow(path);
  }
  // The folder `rel` (clean, relative; "" for the staging folder itself),
  // created as needed. -1 with `refused` when a link or a file stands on the
  // way, -1 with `err` when a folder can't be made.
  int folder(const std::string& rel, bool& refused, std::string& err) {
    refused = false;
    if (rel.empty()) return root;
    if (rel == lastDir && lastFd >= 0) return lastFd;
    int fd = root;
    for (auto& el : split(rel, "/")) {
      int next = openat(fd, el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT) {
        if (mkdirat(fd, el.c_str(), 0755) != 0 && errno != EEXIST) {
          err = sysError("mkdir", joinPath(path, rel), errno);
          if (fd != root) ::close(fd);
          return -1;
        }
        next = openat(fd, el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      int e = errno;
      if (fd != root) ::close(fd);
      if (next < 0) {
        if (e == ELOOP || e == ENOTDIR) refused = true;
        else err = sysError("mkdir", joinPath(path, rel), e);
        return -1;
      }
      fd = next;
    }
    if (lastFd >= 0) ::close(lastFd);
    lastFd = fd;
    lastDir = rel;
    return fd;
  }
};

std::string parentOf(const std::string& rel) {
  size_t s = rel.rfind('/');
  return s == std::string::npos ? "" : rel.substr(0, s);
}
std::string leafOf(const std::string& rel) {
  size_t s = rel.rfind('/');
  return s == std::string::npos ? rel : rel.substr(s + 1);
}

// Creates (or truncates) `leaf` in `dir`. A link standing there is replaced,
// never followed.
int createAt(int dir, const std::string& leaf, mode_t mode) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dir, leaf.c_str(), flags, mode);
  if (fd < 0 && errno == ELOOP) {
    unlinkat(dir, leaf.c_str(), 0);
    fd = openat(dir, leaf.c_str(), flags, mode);
  }
  return fd;
}

// Copies the current entry's data to `fd`, up to `limit` bytes (the rest is
// left out); "" or the error. `copied` gets the bytes written.
std::string copyData(struct archive* ar, int fd, long long limit, long long& copied, const std::string& dest) {
  copied = 0;
  long long end = 0;
  for (;;) {
    const void* buf;
    size_t size;
    la_int64_t offset;
    int r = archive_read_data_block(ar, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* e = archive_error_string(ar);
      return e ? e : "unreadable archive";
    }
    if (offset >= limit) continue;
    if (static_cast<long long>(size) > limit - offset) size = static_cast<size_t>(limit - offset);
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < size) {
      ssize_t w = pwrite(fd, p + done, size - done, offset + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return sysError("write", dest, errno);
      }
      done += static_cast<size_t>(w);
    }
    copied += static_cast<long long>(size);
    end = std::max(end, static_cast<long long>(offset) + static_cast<long long>(size));
  }
  // A sparse tail is a hole the writes never reached.
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size < end && ftruncate(fd, end) != 0) return sysError("write", dest, errno);
  return "";
}

// Writes one data entry to `leaf` in `dir`; "" or the error.
std::string writeEntry(struct archive* ar, int dir, const std::string& leaf, const std::string& dest, mode_t mode,
                       long long limit, long long& copied) {
  int fd = createAt(dir, leaf, mode);
  if (fd < 0) return sysError("open", dest, errno);
  std::string err = copyData(ar, fd, limit, copied, dest);
  int closed = ::close(fd);
  if (err.empty() && closed != 0) err = sysError("close", dest, errno);
  return err;
}

// The top folder: the shortest prefix under which the marker sits.
struct TopFolder {
  bool found = false;
  std::string prefix;
  void note(const std::string& name, const std::string& marker, bool anyCase) {
    std::string test = anyCase ? toLower(name) : name;
    size_t pre;
    if (test == marker) pre = 0;
    else if (test.size() > marker.size() && endsWith(test, "/" + marker)) pre = test.size() - marker.size();
    else return;
    if (!found || pre < prefix.size()) {
      found = true;
      prefix = name.substr(0, pre);
    }
  }
};

std::string markerFor(const Component& c, const std::vector<std::string>& names) {
  if (c.ID != "mariadb") return c.marker;
  for (auto& n : names)
    if (endsWith(toLower(n), "bin/mariadbd.exe")) return "bin/mariadbd.exe";
  return "bin/mysqld.exe";
}

// First pass: the entry names (normalised) and the sum of their sizes.
std::string scan(const std::string& archivePath, bool tar, std::vector<std::string>& names, long long& total) {
  Reader r;
  if (auto e = r.open(archivePath, tar); !e.empty()) return e;
  archive_entry* e;
  std::string err;
  total = 0;
  while (r.next(e, err)) {
    names.push_back(normalName(e, tar));
    total += archive_entry_size(e);
  }
  return err;
}

std::string findTop(const Component& c, const std::vector<std::string>& names, bool tar, std::string& top) {
  std::string marker = markerFor(c, names);
  TopFolder t;
  for (auto& n : names) t.note(n, marker, !tar);
  if (!t.found)
    return std::string(tar ? "this archive" : "this zip") + " doesn't look like " + c.Name + " (no " + marker +
           " inside)";
  top = t.prefix;
  return "";
}

std::string prepareStaging(Staging& s) {
  removeTreeNoFollow(s.path);
  if (auto e = mkdirAll(s.path, 0755); !e.empty()) return e;
  return s.open();
}

// The entry's path below the top folder, cleaned; "" when it is to be skipped.
std::string relativePath(const std::string& name, const std::string& top, bool tar) {
  if (!startsWith(name, top)) return "";
  std::string rest = name.substr(top.size());
  if (rest.empty()) return "";
  std::string rel = cleanSlashPath(rest);
  if (rel == "." || rel == ".." || startsWith(rel, "../") || startsWith(rel, "/")) return "";
  if (!tar && contains(rel, ":")) return "";
  return rel;
}

// Resolves `rel` inside the staging folder the way the system would, following
// the links made there; false when it leads above the staging folder.
bool staysInside(int root, const std::string& rel) {
  std::deque<std::string> todo;
  for (auto& p : split(rel, "/")) todo.push_back(p);
  std::vector<std::string> at;
  int hops = 0;
  while (!todo.empty()) {
    std::string el = todo.front();
    todo.pop_front();
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(el);
    char buf[4096];
    ssize_t n = readlinkat(root, join(at, "/").c_str(), buf, sizeof buf);
    if (n < 0) continue;
    if (++hops > 40 || n == 0 || buf[0] == '/') return false;
    at.pop_back();
    auto parts = split(std::string(buf, static_cast<size_t>(n)), "/");
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return true;
}

// A link that looked fine on its own may lead out through another link (a
// chain); those are removed once the whole archive is in place.
void dropEscapingLinks(int root, std::vector<std::string> links) {
  bool removed = true;
  while (removed) {
    removed = false;
    for (auto it = links.begin(); it != links.end();) {
      if (!staysInside(root, *it)) {
        unlinkat(root, it->c_str(), 0);
        it = links.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
}

}  // namespace

std::string cleanSlashPath(const std::string& p) {
  bool rooted = startsWith(p, "/");
  std::vector<std::string> out;
  size_t ups = 0;  // leading ".." elements of a relative path
  for (auto& el : split(p, "/")) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (out.size() > ups) out.pop_back();
      else if (!rooted) {
        out.push_back("..");
        ups++;
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = join(out, "/");
  if (rooted) return "/" + s;
  return s.empty() ? "." : s;
}

std::string Component::unpack(const std::string& archivePath) {
  std::string lower = toLower(archivePath);
  if (endsWith(lower, ".tar.gz") || endsWith(lower, ".tgz")) return unpackTgz(archivePath);

  std::vector<std::string> names;
  long long total = 0;
  if (auto e = scan(archivePath, false, names, total); !e.empty()) return e;
  std::string top;
  if (auto e = findTop(*this, names, false, top); !e.empty()) return e;
  Staging s(a->path(dir) + ".new");
  if (auto e = prepareStaging(s); !e.empty()) return e;

  Reader r;
  if (auto e = r.open(archivePath, false); !e.empty()) {
    s.remove();
    return e;
  }
  long long done = 0;
  archive_entry* e;
  std::string err;
  while (r.next(e, err)) {
    std::string name = normalName(e, false);
    std::string rel = relativePath(name, top, false);
    if (rel.empty()) continue;
    bool refused;
    std::string mkErr;
    if (archive_entry_filetype(e) == AE_IFDIR || endsWith(name, "/")) {
      s.folder(rel, refused, mkErr);
      continue;
    }
    int dirFd = s.folder(parentOf(rel), refused, mkErr);
    if (dirFd < 0) {
      if (refused) continue;
      return mkErr;  // the staging folder stays until the next unpack
    }
    std::string dest = joinPath(s.path, rel);
    long long copied = 0;
    std::string werr;
    if (archive_entry_filetype(e) == AE_IFLNK) {
      // A zip's link is kept as a file holding the link's text.
      const char* text = archive_entry_symlink(e);
      std::string body = text ? text : "";
      int fd = createAt(dirFd, leafOf(rel), 0755);
      if (fd < 0) werr = sysError("open", dest, errno);
      else {
        if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) werr = sysError("write", dest, errno);
        if (::close(fd) != 0 && werr.empty()) werr = sysError("close", dest, errno);
      }
    } else {
      werr = writeEntry(r.ar, dirFd, leafOf(rel), dest, 0755, LLONG_MAX, copied);
    }
    if (!werr.empty()) {
      s.remove();
      return werr;
    }
    done += archive_entry_size(e);
    set("Unpacking…", done, total);
  }
  if (!err.empty()) {
    s.remove();
    return err;
  }
  return swapIn(s.path, a->path(dir));
}

std::string Component::unpackTgz(const std::string& archivePath) {
  std::vector<std::string> names;
  long long total = 0;
  if (auto e = scan(archivePath, true, names, total); !e.empty()) return e;
  std::string top;
  if (auto e = findTop(*this, names, true, top); !e.empty()) return e;
  names.clear();
  names.shrink_to_fit();
  Staging s(a->path(dir) + ".new");
  if (auto e = prepareStaging(s); !e.empty()) return e;

  Reader r;
  if (auto e = r.open(archivePath, true); !e.empty()) return e;
  auto clock = std::chrono::steady_clock::now();
  long long done = 0;
  std::vector<std::string> links;
  archive_entry* e;
  std::string err;
  auto fail = [&](const std::string& why) {
    s.remove();
    return why;
  };
  while (r.next(e, err)) {
    std::string rel = relativePath(normalName(e, true), top, true);
    if (rel.empty()) continue;
    bool refused;
    std::string mkErr;
    auto type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e)) continue;  // hard links are not carried over
    if (type == AE_IFDIR) {
      s.folder(rel, refused, mkErr);
      continue;
    }
    if (type != AE_IFREG && type != AE_IFLNK) continue;
    int dirFd = s.folder(parentOf(rel), refused, mkErr);
    if (dirFd < 0) {
      if (refused) continue;  // the entry would pass through a link
      return fail(mkErr);
    }
    std::string dest = joinPath(s.path, rel);
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      std::string text = t ? t : "";
      if (startsWith(text, "/")) continue;
      std::string to = cleanSlashPath(joinPath(parentOf(rel), text));
      if (to == ".." || startsWith(to, "../")) continue;
      unlinkat(dirFd, leafOf(rel).c_str(), 0);
      if (symlinkat(text.c_str(), dirFd, leafOf(rel).c_str()) != 0)
        return fail("symlink " + text + " " + dest + ": " + errnoText(errno));
      links.push_back(rel);
      continue;
    }
    mode_t mode = archive_entry_perm(e) & 0755;
    if (mode == 0) mode = 0644;
    mode |= 0600;
    long long copied = 0;
    if (auto werr = writeEntry(r.ar, dirFd, leafOf(rel), dest, mode, kTarFileLimit, copied); !werr.empty())
      return fail(werr);
    done += copied;
    auto now = std::chrono::steady_clock::now();
    if (now - clock > std::chrono::milliseconds(200)) {
      set("Unpacking…", done, 0);
      clock = now;
    }
  }
  if (!err.empty()) return fail(err);
  dropEscapingLinks(s.root, links);
  return swapIn(s.path, a->path(dir));
}

std::string writeBelow(const std::string& base, const std::string& rel, const std::string& data, mode_t mode) {
  Staging s(base);
  if (auto e = s.open(); !e.empty()) return e;
  bool refused;
  std::string err;
  int dir = s.folder(parentOf(rel), refused, err);
  if (dir < 0) return refused ? "a link stands in the way of " + rel : err;
  // A temporary file renamed over the old one: whatever stood there, a link
  // included, is replaced rather than written through.
  std::string tmp = "." + leafOf(rel) + ".tmp";
  int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", joinPath(base, rel), errno);
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = fchmod(fd, mode) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || renameat(dir, tmp.c_str(), dir, leafOf(rel).c_str()) != 0) {
    int e = errno;
    unlinkat(dir, tmp.c_str(), 0);
    return sysError("write", joinPath(base, rel), e);
  }
  return "";
}

std::string extractFile(struct archive* ar, const std::string& dest) {
  int dir = ::open(dirName(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return sysError("open", dest, errno);
  long long copied = 0;
  std::string err = writeEntry(ar, dir, baseName(dest), dest, 0755, LLONG_MAX, copied);
  ::close(dir);
  return err;
}

std::string extractTgzFile(const std::string& archivePath, const std::string& name, const std::string& dest) {
  Reader r;
  if (auto e = r.open(archivePath, true); !e.empty()) return e;
  archive_entry* e;
  std::string err;
  while (r.next(e, err)) {
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e)) continue;
    if (leafOf(entryName(e)) != name) continue;
    int dir = ::open(dirName(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return sysError("open", dest, errno);
    int fd = createAt(dir, baseName(dest), 0755);
    ::close(dir);
    if (fd < 0) return sysError("open", dest, errno);
    long long copied = 0;
    std::string cerr = copyData(r.ar, fd, kSingleFileLimit, copied, dest);
    ::close(fd);
    return cerr;
  }
  return name + " not found in the archive";
}
