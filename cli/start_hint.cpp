/*
 * Records where a server's error log ended before a start, then later tells whether lines worth
 * reading were written after that point, so a failure can point at that log instead of the
 * activity log. mark stores one LogMark per ID, holding the device, inode and size. logFor
 * compares the current file against that mark.
 */
#include "cli/start_hint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cli/logs_cmd.h"
#include "cli/server_cmds.h"
#include "core/files.h"
#include "core/text.h"
#include "servers/launcher.h"

namespace {

// Enough of what was written since the mark to find one telling line; a
// start writes far less before it fails.
constexpr off_t kScanLimit = 64 * 1024;

std::string logPath(const std::string& root, const std::string& name) {
  return joinPath(joinPath(root, "logs"), logFileName(name));
}

// Blank lines, and lines that isStartHeaderLine accepts once trimmed, don't count.
bool tellingLine(const std::string& line) {
  return !trimSpace(line).empty() && !isStartHeaderLine(trimSpace(line));
}

}  // namespace

LogMark markLogFile(const std::string& path) {
  LogMark m;
  int fd = openRegularNoFollow(path, O_RDONLY);
  // When the file can't be opened the mark stays not present, so a later check reads the file from
  // its start.
  if (fd < 0) return m;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    m.present = true;
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    m.size = st.st_size;
  }
  close(fd);
  return m;
}

bool hasLinesSince(const std::string& path, const LogMark& mark) {
  int fd = openRegularNoFollow(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  // A different device or inode, a shrunken file, or a missing mark makes the whole file count as
  // new from offset 0. Example: marked at 5000 bytes and now 5200 long, bytes 5000 to 5199 are
  // scanned.
  bool sameFile = fstat(fd, &st) == 0 && mark.present && st.st_dev == mark.dev && st.st_ino == mark.ino &&
                  st.st_size >= mark.size;
  off_t from = sameFile ? mark.size : 0;
  std::string text;
  if (st.st_size > from) {
    // At most 64 KiB after the mark is read, and a failed read leaves the text empty.
    text.resize(size_t(std::min(st.st_size - from, kScanLimit)));
    ssize_t n = pread(fd, text.data(), text.size(), from);
    text.resize(n > 0 ? size_t(n) : 0);
  }
  close(fd);
  for (auto& line : split(text, "\n"))
    if (tellingLine(line)) return true;
  return false;
}

void StartHint::mark(const std::vector<std::string>& ids) {
  for (auto& id : ids) {
    std::string name = errorLogName(id);
    // The activity log is never marked, and an ID's first mark is kept.
    if (name != kActivityLogName && !marks.count(id)) marks[id] = markLogFile(logPath(root, name));
  }
}

std::string StartHint::logFor(const std::string& id) const {
  auto it = marks.find(id);
  if (it == marks.end()) return kActivityLogName;
  std::string name = errorLogName(id);
  // An unmarked ID, or a log with no telling line since its mark, points to the activity log.
  return hasLinesSince(logPath(root, name), it->second) ? name : kActivityLogName;
}
