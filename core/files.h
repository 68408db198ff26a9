// File-system helpers: the two plain tests every subsystem uses and whole-file
// reads and writes (a write replaces the file in one step through a rename).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// A descriptor closed when it goes out of scope.
struct OpenFd {
  int fd = -1;
  explicit OpenFd(int f) : fd(f) {}
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;
  ~OpenFd();
  // Lets go of the descriptor without closing it.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

bool fileExists(const std::string& path);  // exists after links, not a folder
bool dirExists(const std::string& path);   // exists after links, a folder
bool pathExists(const std::string& path);  // anything at all, links not followed

// Reads a whole file; false when it can't be read.
bool readFile(const std::string& path, std::string& out);
// Writes a whole file through a temporary file beside it and a rename. A new
// file gets `mode`; an existing one keeps its own. Returns "" or the error text.
std::string writeFileAtomic(const std::string& path, const std::string& data, mode_t mode, bool keepMode = true);
// Writes (creating or truncating) in place, with `mode` for a new file; a
// symbolic link in its place is refused, never written through.
std::string writeFilePlain(const std::string& path, const std::string& data, mode_t mode);
// Whether a symbolic link in a file's place may lead to the file.
enum class FileLinks { follow, refuse };
// Reads a whole file that another program may have put in place (a project
// file inside a site, a caught message), for the panel's own use. The open
// never blocks, only a regular file is read, and only when it holds at most
// `cap` bytes: a FIFO, a device, a folder or a larger file is refused whole,
// never cut short. False, with `out` empty and errno: ELOOP (a link, where
// links are refused), EINVAL (not a regular file), EFBIG (more than `cap`
// bytes), or the open's or the read's own.
bool readForeignFile(const std::string& path, size_t cap, FileLinks links, std::string& out);
// The same read of a file already open as `fd` (which stays open): EINVAL
// when it isn't a regular file, EFBIG when it holds more than `cap` bytes.
bool readForeignFd(int fd, size_t cap, std::string& out);
// Opens a file the panel writes or reads inside its root folder: never through
// a symbolic link, and only a regular file (a FIFO or device doesn't block the
// open; it is refused). -1 with errno (ELOOP for a link, EINVAL for another kind).
int openRegularNoFollow(const std::string& path, int flags, mode_t mode = 0644);
// The same for appending to a log, created with `mode` when missing.
int openAppendNoFollow(const std::string& path, mode_t mode = 0644);
// The text of the symbolic link `path`; false with errno set when it can't be read.
bool readLinkText(const std::string& path, std::string& target);
// Writes all of `data` to `fd`, going on after short writes; "" or the error text.
std::string writeAllFd(int fd, const char* data, size_t len);
// Renames `from` to `to` unless something already has that name: false with
// errno EEXIST then. Where the file system has no such rename, a hard link and
// an unlink do the same.
bool renameNoReplace(const std::string& from, const std::string& to);
// Creates a folder and its parents; "" or the error text.
std::string mkdirAll(const std::string& path, mode_t mode = 0755);
std::string joinPath(const std::string& a, const std::string& b);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
std::string absPath(const std::string& path);  // against the current folder, cleaned
std::string homeDir();                          // "" when unknown
// The names in a folder (no "." and ".."), sorted; empty when it can't be read.
std::vector<std::string> listDir(const std::string& path);
// Shell-style patterns ('*', '?', '[...]') over whole paths, sorted.
std::vector<std::string> globPaths(const std::string& pattern);
// The running executable's path (from /proc/self/exe), "" when unknown.
std::string selfExe();
// Resolves symbolic links; "" on failure.
std::string realPath(const std::string& path);
std::string errnoText(int err);
