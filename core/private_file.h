// Files that appear whole or not at all: a backup or dump is written under a
// hidden temporary name in its own folder (same file system, so the rename is
// one step), readable by the panel's account alone, and renamed to its real
// name only once it is complete and on the disk. A crash, a kill or a power
// loss leaves at most a temporary file, never a short file under a backup's
// name. Downloads, the tunnel client and other files the panel makes under a
// temporary name use the same kind of temporary, with a mode of their own.
//
// A temporary is created exclusively under a name with a random part, never
// through a link: nobody can make it first, for the panel to write into a
// file of theirs or through a link of theirs.
//
// Each temporary file (or folder) is locked while its writer lives (a child
// program writing into it shares the lock). Whoever next writes into the same
// folder removes the temporaries whose lock nobody holds: those of a writer
// that died.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// Whether `name` is a temporary name of this kind: ".<name>.part-<random>",
// the random part in lowercase hex.
bool isPartName(const std::string& name);

// A file being written under a temporary name.
struct PrivateFile {
  int fd = -1;          // open for writing while the file is written
  std::string tmpPath;  // the temporary name
  std::string path;     // the real name, once committed

  PrivateFile() = default;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile() { discard(); }

  // Creates the temporary file for `<dir>/<base><ext>` (mode 0600, exclusive,
  // no link followed), after removing stale temporaries of `dir`. "" or the
  // error ("open <dir>/<base><ext>: <reason>").
  std::string create(const std::string& dir, const std::string& base, const std::string& ext);
  // Puts the data on the disk and renames the file to `<base><ext>`, else
  // `<base>-2<ext>`, `<base>-3<ext>`…, never over an existing file; sets
  // `path`. "" or the error, and then the temporary file is gone.
  std::string commit();
  // Deletes the temporary file unless it was committed.
  void discard();

 private:
  std::string dir_, base_, ext_;
};

// Creates the temporary file `<dir>/.<name>.part-<random>` for `<dir>/<name>`
// with `mode` (before the file-creation mask), open for reading and writing and
// locked for as long as the descriptor (or a copy of it) stays open, after
// removing the stale temporaries of `dir`. The descriptor, with `tmpPath` set,
// or -1 with errno.
int createPartFile(const std::string& dir, const std::string& name, mode_t mode, std::string& tmpPath);

// A file that isn't private (a download, a program, a copy for the
// administrator) written under a temporary name and then moved over its real
// name, replacing what stood there.
struct PartFile {
  int fd = -1;          // open for reading and writing until closeFile()
  std::string tmpPath;  // the temporary name, until moved or discarded

  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { discard(); }

  // Creates the temporary file for `target` (see createPartFile). "" or the
  // error ("open <target>: <reason>").
  std::string create(const std::string& target, mode_t mode);
  // Closes the descriptor; the file stays locked until it is moved or
  // discarded. False with errno when the close reported an error.
  bool closeFile();
  // Renames the file to `target`, replacing a file or link there (a link is
  // never followed). False with errno, and then the temporary file stays
  // until discard().
  bool moveTo(const std::string& target);
  // Deletes the temporary file unless it was moved.
  void discard();

 private:
  int lockFd_ = -1;
};

// A folder filled under a temporary name, renamed to its real name once every
// file in it is complete.
struct PrivateFolder {
  std::string tmpPath;  // the temporary name, a folder of mode 0700
  std::string path;     // the real name

  PrivateFolder() = default;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() { discard(); }

  // Creates the temporary folder for `<parent>/<name>`, after removing stale
  // temporaries of `parent`. "" or the error.
  std::string create(const std::string& parent, const std::string& name);
  // Renames it to `<parent>/<name>`, which must not exist yet. "" or the error
  // (and then the temporary folder is gone).
  std::string commit();
  // Deletes the temporary folder and all it holds unless it was committed.
  void discard();

 private:
  int lockFd_ = -1;
};

// Removes the temporaries of `dir` that no living writer holds.
void removeStaleParts(const std::string& dir);

// The same for `dir` and the folders below it, down to `maxDepth` levels.
// Links below `dir` are never followed, and the folders named in `keepOut`
// (full paths) are not looked into.
void removeStalePartsBelow(const std::string& dir, int maxDepth, const std::vector<std::string>& keepOut);
