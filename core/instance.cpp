#include "core/instance.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "core/app.h"
#include "core/desktop.h"
#include "core/files.h"
#include "core/page_opener.h"
#include "core/process.h"
#include "core/text.h"
#include "core/window.h"

namespace {

int lockFd = -1;  // held for the life of the panel process

// Query-string decoding: "+" is a space, "%XX" a byte.
std::string queryUnescape(const std::string& s) { return httplib::detail::decode_url(s, true); }

bool validScheme(const std::string& s) {
  if (s.empty() || !isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// A start that finds the panel running shows its page, from the address the
// panel saved. False when there is none yet (the panel is still starting).
bool showRunningPanel(const std::string& root) {
  std::string saved = savedURL(root);
  PanelAddress addr;
  if (saved.empty() || !parsePanelAddress(saved, addr)) return false;
  // Written by this process (the panel's own account) from the saved address:
  // it holds what that file holds, the panel's current address and token.
  std::string err = openPanelPage(root, saved);
  if (!err.empty()) std::cerr << "Wendlor Panel couldn't open its window: " << err << std::endl;
  return true;
}

}  // namespace

bool parsePanelAddress(const std::string& text, PanelAddress& out) {
  size_t sep = text.find("://");
  if (sep == std::string::npos || !validScheme(text.substr(0, sep))) return false;
  std::string rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return false;
  std::string token;
  size_t q = rest.find('?');
  if (q != std::string::npos && (end == std::string::npos || q >= end)) {
    std::string query = rest.substr(q + 1);
    size_t hash = query.find('#');
    if (hash != std::string::npos) query.resize(hash);
    for (auto& pair : split(query, "&")) {
      size_t eq = pair.find('=');
      std::string key = queryUnescape(pair.substr(0, eq));
      if (key == "t") {
        token = eq == std::string::npos ? "" : queryUnescape(pair.substr(eq + 1));
        break;
      }
    }
  }
  out.host = authority;
  out.token = token;
  return true;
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

void unpublishURL(const App& a) {
  unlink(a.path(".panel-url").c_str());
  removePageOpeners(a.Root);
}

bool beginInstance(const std::string& root, bool serveFlag) {
  const char* fg = getenv("WENDLOR_FOREGROUND");
  bool serve = (fg && *fg) || serveFlag;
  if (serve) {
    if (tryLock(root)) return true;
    showRunningPanel(root);
    return false;
  }
  if (!tryLock(root)) {
    if (!showRunningPanel(root)) messageBox("Wendlor Panel", "Wendlor Panel is starting. Try again in a moment.");
    return false;
  }
  releaseLock();
  unlink(joinPath(root, ".panel-url").c_str());

  std::string exe = selfExe();
  mkdirAll(joinPath(root, "logs"), 0755);
  int logFd = openPrivateLog(joinPath(root, "logs/panel-console.log"));
  SpawnSpec launch;
  launch.argv = {exe.empty() ? "/proc/self/exe" : exe, "--serve"};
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
