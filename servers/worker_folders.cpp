/*
 * Makes and checks the worker account's folders in tmp/ and hands log files to a server's account.
 * At start under root, it also clears tmp/ of whatever the panel didn't make.
 */
#include "servers/worker_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/text.h"

namespace {

// The folders of the worker's own that sweepTmpFolder keeps in tmp/.
const char* const kWorkerTmpFolders[] = {"php", "mysql", "phpmyadmin", "home"};

}  // namespace

bool isWorkerTmpFolder(const std::string& name) {
  for (const char* n : kWorkerTmpFolders)
    if (name == n) return true;
  return false;
}

std::string prepareWorkerFolderFor(App& a, const std::string& name, mode_t mode, const WorkerAccount& w) {
  std::string dir = a.path("tmp/" + name);
  // For a normal user, `mode` and `w` are ignored: the folder becomes the user's own with mode
  // 0755.
  if (!runningAsRoot()) {
    mkdirAll(a.path("tmp"), 0755);
    return ensureOwnFolder(dir, 0755, Misplaced::remove);
  }
  // tmp/ itself is made the panel's own first, so the worker folder is made inside a parent that
  // only root controls.
  if (std::string err = ensureOwnFolder(a.path("tmp"), 0755, Misplaced::remove); !err.empty()) return err;
  uid_t uid = 0;
  gid_t gid = 0;
  if (!workerIds(w, uid, gid)) return "the account " + w.user + " isn't known to this system";
  return ensureFolderOf(dir, uid, gid, mode, Misplaced::remove);
}

std::string prepareWorkerFolder(App& a, const std::string& name, mode_t mode) {
  return prepareWorkerFolderFor(a, name, mode, apacheWorker());
}

void handLogFile(App& a, const std::string& name, uid_t uid, gid_t gid) {
  int fd = openAppendNoFollow(a.path("logs/" + name));  // a planted FIFO must not hang the start
  if (fd < 0) return;
  struct stat st{};
  // The file changes hands only when it is the panel's, has a single name and isn't already
  // uid:gid. fchown acts on the file that was opened, whatever the path names by then.
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && st.st_nlink == 1 && (st.st_uid != uid || st.st_gid != gid))
    (void)!fchown(fd, uid, gid);
  close(fd);
}

std::string webPHPTempDir(const App& a) { return runningAsRoot() ? a.path("tmp/php") : ""; }

void sweepTmpFolder(App& a) {
  if (!runningAsRoot()) return;
  std::string tmp = a.path("tmp");
  if (std::string err = ensureOwnFolder(tmp, 0755, Misplaced::remove); !err.empty()) {
    a.log("panel", "error", "The root folder's tmp folder can't be used: " + err);
    return;
  }
  uid_t workerUid = uid_t(-1);
  gid_t workerGid = 0;
  if (!workerIds(apacheWorker(), workerUid, workerGid)) workerUid = uid_t(-1);
  std::string left = removeEntriesExcept(tmp, [&](const std::string& name, const struct stat& st) {
    // The predicate returns true to keep an entry: a folder owned by the worker survives only
    // under one of the four worker names.
    if (S_ISDIR(st.st_mode) && st.st_uid == workerUid) return isWorkerTmpFolder(name);
    if (st.st_uid != geteuid()) return false;
    // Of the panel's own entries, folders and single-name regular files stay; links, FIFOs and the
    // like are removed.
    return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
  });
  if (!left.empty()) a.log("panel", "warn", "Some of what other accounts left in tmp couldn't be removed:\n" + trimSpace(left));
}
