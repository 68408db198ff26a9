#include "core/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/app.h"
#include "core/desktop.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "core/window.h"

namespace {
int lockFd = -1;  // held for the life of the panel process
}

bool tryLock(const std::string& root) {
  mkdirAll(root, 0755);
  int fd = open(joinPath(root, ".panel.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no single-instance guarantee, but the panel still runs
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  lockFd = fd;
  return true;
}

void releaseLock() {
  if (lockFd >= 0) close(lockFd);
  lockFd = -1;
}

std::string savedURL(const std::string& root) {
  std::string text;
  if (!readFile(joinPath(root, ".panel-url"), text)) return "";
  return trimSpace(text);
}

std::string publishURL(const App& a, const std::string& url) {
  // It holds the run token: private whatever an older file's mode was, and
  // never written through a link planted in its place.
  return writeFileAtomic(a.path(".panel-url"), url + "\n", 0600, false);
}

void unpublishURL(const App& a) { unlink(a.path(".panel-url").c_str()); }

bool beginInstance(const std::string& root, bool serveFlag) {
  const char* fg = getenv("WENDLOR_FOREGROUND");
  bool serve = (fg && *fg) || serveFlag;
  if (serve) {
    if (tryLock(root)) return true;
    std::string url = savedURL(root);
    if (!url.empty()) openAppWindow(url);
    return false;
  }
  if (!tryLock(root)) {
    std::string url = savedURL(root);
    if (!url.empty()) openAppWindow(url);
    else messageBox("Wendlor Panel", "Wendlor Panel is starting. Try again in a moment.");
    return false;
  }
  releaseLock();
  unlink(joinPath(root, ".panel-url").c_str());

  std::string exe = selfExe();
  mkdirAll(joinPath(root, "logs"), 0755);
  int logFd = openAppendNoFollow(joinPath(root, "logs/panel-console.log"));
  SpawnSpec launch;
  launch.argv = {exe.empty() ? "/proc/self/exe" : exe, "--serve"};
  launch.newSession = true;
  if (logFd >= 0) {
    launch.stdoutFd = logFd;
    launch.stderrFd = logFd;
  }
  std::string err;
  pid_t pid = exe.empty() ? -1 : spawnProcess(launch, err);
  if (exe.empty()) err = "can't find the panel's own program file";
  if (logFd >= 0) close(logFd);
  if (pid < 0) {
    messageBox("Wendlor Panel", "Wendlor Panel couldn't start: " + err);
    return false;
  }
  for (int i = 0; i < 50; i++) {
    if (!savedURL(root).empty()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}
