/*
 * Opens the panel's window, then holds the main thread until a terminating signal or the app's
 * quit. openAppWindow tries the names from appBrowsers in order, launches the first that is found
 * and starts, and leaves its reaping to the background. When none starts, it falls back to
 * shellOpen. runWindow installs the signal handlers, then waits on a pipe that both the handler
 * and a detached quit-watching thread write to.
 */
#include "core/window.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "core/app.h"
#include "core/desktop.h"
#include "core/page_opener.h"
#include "core/process.h"

namespace {

std::atomic<bool> gotSignal{false};
// Woken by a signal or by the quit request, the wait sleeps in between.
int wakePipe[2] = {-1, -1};

void wake() {
  char c = 1;
  if (wakePipe[1] >= 0) (void)!write(wakePipe[1], &c, 1);  // async-signal-safe
}

void onSignal(int) {
  gotSignal = true;
  wake();
}

bool envSet(const char* name) {
  const char* v = getenv(name);
  return v && *v;
}

}  // namespace

const char* const* appBrowsers() {
  static const char* const names[] = {"google-chrome", "google-chrome-stable", "microsoft-edge",
                                      "microsoft-edge-stable", "brave-browser", "chromium",
                                      "chromium-browser", "vivaldi", "vivaldi-stable", nullptr};
  return names;
}

void openAppWindow(const std::string& url) {
  for (const char* const* b = appBrowsers(); *b; b++) {
    std::string exe = lookPath(*b);
    if (exe.empty()) continue;
    SpawnSpec launch;
    launch.argv = {exe, "--app=" + url, "--window-size=1180,800", "--new-window"};
    std::string err;
    pid_t pid = spawnProcess(launch, err);
    // A browser that fails to start is passed over for the next name.
    if (pid < 0) continue;
    reapInBackground(pid);
    return;
  }
  shellOpen(url);
}

std::string openPanelPage(const std::string& root, const std::string& pageAddress) {
  std::string fileURL;
  std::string err = writePageOpener(root, kPanelOpener, pageAddress, fileURL);
  if (err.empty()) openAppWindow(fileURL);
  return err;
}

void runWindow(App& a, const std::string& url) {
  // The user who started the panel in a terminal reads the address there: it
  // is no other program's argument.
  if (envSet("WENDLOR_FOREGROUND")) std::cout << "Wendlor Panel UI: " << url << std::endl;
  if (!envSet("WENDLOR_NO_WINDOW")) {
    std::string err = openPanelPage(a.Root, url);
    if (!err.empty()) a.log("panel", "warn", "Wendlor Panel couldn't open its window: " + err);
  }
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // Signals stay caught after the wait, so a second one can't cut the exit short.
  if (pipe2(wakePipe, O_CLOEXEC) == 0) {
    // Non-blocking, so a wake from the signal handler can never block; a byte lost to a full pipe
    // doesn't matter, since an unread byte already wakes the reader.
    fcntl(wakePipe[1], F_SETFL, O_NONBLOCK);
    std::thread([&a] {
      a.quit.wait();
      wake();
    }).detach();
    char c;
    // Both conditions are rechecked after every wake, so a read interrupted by the signal (EINTR)
    // or a byte from either source ends the wait.
    while (!gotSignal && !a.quit.closed())
      if (read(wakePipe[0], &c, 1) < 0 && errno != EINTR) break;
    if (gotSignal || a.quit.closed()) return;
  }
  // Reached only when the pipe couldn't be made: quit is polled every 100 ms, so a signal is
  // noticed within that interval.
  while (!gotSignal) {
    if (a.quit.waitFor(std::chrono::milliseconds(100))) return;
  }
}
