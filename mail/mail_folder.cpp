#include "mail/mail_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "core/files.h"
#include "servers/worker_user.h"

namespace {

constexpr mode_t kSharedMailFolder = 02770;
constexpr mode_t kPrivateMailFolder = 0700;

// The group of the account PHP runs as under root; none when the system
// knows no such account. It doesn't change while the panel runs.
std::optional<gid_t> mailWorkerGroup() {
  static const std::optional<gid_t> group = []() -> std::optional<gid_t> {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!workerIds(apacheWorker(), uid, gid)) return std::nullopt;
    return gid;
  }();
  return group;
}

// Makes the folder when it is missing, then gives a real folder of the
// running account `mode` and, unless it is -1, the group `group`. The folder
// is looked at through its descriptor, never through a link.
void settleMailFolder(const std::string& dir, mode_t mode, gid_t group) {
  mkdirAll(dirName(dir), 0755);
  // The umask and mkdir's own rules leave out bits: the mode is set below.
  mkdir(dir.c_str(), kPrivateMailFolder);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) {
    bool regrouped = group != gid_t(-1) && st.st_gid != group && fchown(fd, uid_t(-1), group) == 0;
    // A change of group may take the set-group-ID bit away: set the mode after it.
    if (regrouped || (st.st_mode & 07777) != mode) (void)!fchmod(fd, mode);
  }
  close(fd);
}

}  // namespace

void shareMailFolder(const std::string& dir, gid_t group) { settleMailFolder(dir, kSharedMailFolder, group); }

void prepareMailFolder(const std::string& dir) {
  if (geteuid() == 0) {
    if (auto group = mailWorkerGroup()) return shareMailFolder(dir, *group);
  }
  settleMailFolder(dir, kPrivateMailFolder, gid_t(-1));
}

mode_t mailFileMode(const std::string& dir) {
  struct stat st{};
  bool shared = stat(dir.c_str(), &st) == 0 && (st.st_mode & S_ISGID) && (st.st_mode & S_IWGRP);
  return shared ? 0660 : 0600;
}
