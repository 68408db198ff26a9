// Running one tunnel client: it is started for a link, its output tells the
// waiting start whether the link came up, and two watchers stay with it for
// its life: the output reader (later losses and recoveries) and the exit
// watcher (takes the share out and says so when the link had been live).
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "sharing/share_registry.h"

namespace {

constexpr std::chrono::seconds kConnectWait{40};
constexpr size_t kMaxLine = 64 * 1024;
// After the client ended, how long the watcher waits for the reader to drain
// the pipe (a child of the client may still hold it open).
constexpr std::chrono::seconds kDrainWait{2};

const RE2& successLine() {
  static const RE2 re("start proxy success");
  return re;
}
const RE2& errorLine() {
  static const RE2 re(R"((?i)(login to the server failed: .*|start error: .*|\[E\] .*))");
  return re;
}
const RE2& logPrefix() {
  static const RE2 re(R"(^\S+ \S+ \[[A-Z]\] \[[^\]]*\] (\[[^\]]*\] )?)");
  return re;
}

// What one run shares between the waiting start and the two watchers.
struct Run {
  std::mutex mu;  // guards the outcome and the two flags below
  std::condition_variable cv;
  bool success = false;
  std::optional<std::string> error;
  bool done = false;        // the start stopped waiting
  bool readerDone = false;  // the output reader has handled the last line

  std::mutex lastMu;  // the per-client lock
  std::string lastError;
};

void handleLine(App& a, const std::string& site, Run& run, const std::string& line, bool& connected) {
  if (RE2::PartialMatch(line, successLine())) {
    if (connected) {
      a.log("sites", "ok", "The link for " + site + " is connected again.");
      return;
    }
    connected = true;
    std::lock_guard<std::mutex> l(run.mu);
    run.success = true;
    run.cv.notify_all();
    return;
  }
  if (!RE2::PartialMatch(line, errorLine())) return;
  std::string stripped = line;
  RE2::Replace(&stripped, logPrefix(), "");
  {
    std::lock_guard<std::mutex> l(run.lastMu);
    run.lastError = stripped;
  }
  if (connected && (contains(line, "reconnect") || contains(line, "connect to server error")))
    a.log("sites", "warn", "The link for " + site + " lost its connection; reconnecting…");
}

void readOutput(App& a, std::string site, std::shared_ptr<Run> run, int fd) {
  bool connected = false;
  std::string line;
  bool overlong = false;  // the rest of a line beyond the limit is dropped
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        handleLine(a, site, *run, line, connected);
        line.clear();
        overlong = false;
      } else if (line.size() < kMaxLine) {
        line += buf[i];
      } else if (!overlong) {
        overlong = true;
      }
    }
  }
  if (!line.empty()) handleLine(a, site, *run, line, connected);
  close(fd);
  std::lock_guard<std::mutex> l(run->mu);
  run->readerDone = true;
  run->cv.notify_all();
}

void watchExit(App& a, std::string site, std::shared_ptr<Run> run, SharePtr sh) {
  siginfo_t info{};
  // Wait without reaping, so the process id stays ours until `exited` is set.
  while (waitid(P_PID, sh->pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> l(sh->procMu);
    waitpid(sh->pid, nullptr, 0);
    sh->exited = true;
  }
  bool wasDone;
  {
    std::unique_lock<std::mutex> l(run->mu);
    run->cv.wait_for(l, kDrainWait, [&] { return run->readerDone; });
    std::string text;
    {
      std::lock_guard<std::mutex> ll(run->lastMu);
      text = run->lastError.empty() ? "the tunnel client stopped" : run->lastError;
    }
    wasDone = run->done;
    if (!wasDone && !run->error) {
      run->error = text;
      run->cv.notify_all();
    }
  }
  if (unregisterShare(site, sh) && wasDone)
    a.log("sites", "warn", "The tunnel client for " + site + " stopped; the link no longer works. Share again to reconnect.");
}

}  // namespace

const char* const kShareStopped = "sharing was stopped before the link was up";

std::pair<std::string, bool> runTunnelClient(App& a, const std::string& site, const std::string& program,
                                             const std::string& config, const SharePtr& sh,
                                             const ShareStartPtr& start) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {"pipe: " + errnoText(errno), false};
  SpawnSpec launch;
  launch.argv = {program, "-c", config};
  launch.dir = dirName(config);
  launch.stdoutFd = fds[1];
  launch.stderrFd = fds[1];
  std::string err;
  {
    // Spawned and registered under the start's lock: a stop of the site
    // either cancelled the start before (no client) or finds the client in
    // the registry after.
    std::lock_guard<std::mutex> hold(start->mu);
    pid_t pid = start->cancelled ? -1 : spawnProcess(launch, err);
    close(fds[1]);  // the child holds its own copy: the reader sees the end when it exits
    if (pid < 0) {
      close(fds[0]);
      return {start->cancelled ? kShareStopped : err, false};
    }
    sh->pid = pid;
    registerShare(site, sh);
  }

  auto run = std::make_shared<Run>();
  App* app = &a;
  std::thread(readOutput, std::ref(*app), site, run, fds[0]).detach();
  std::thread(watchExit, std::ref(*app), site, run, sh).detach();

  std::unique_lock<std::mutex> l(run->mu);
  run->cv.wait_for(l, kConnectWait, [&] { return run->success || run->error.has_value(); });
  run->done = true;
  if (run->success) return {"", true};
  if (run->error) return {*run->error, false};
  return {"", false};
}

std::string friendlyTunnelError(const std::string& line, const std::string& serverName) {
  std::string t = line;
  const std::string login = "login to the server failed: ";
  if (startsWith(t, login)) t = t.substr(login.size());
  size_t cut = t.find(". With loginFailExit");
  if (cut != std::string::npos && cut > 0) t = t.substr(0, cut);
  if (contains(t, "unknown or removed tunnel key"))
    return "the server doesn't know this link's key any more (it may have been deleted in the panel): share again to "
           "make it fresh";
  if (contains(t, "i/o timeout") || contains(t, "connection refused") || contains(t, "no such host"))
    return "couldn't connect to the tunnel on " + serverName + " (port 7000): " + t;
  return "the tunnel on " + serverName + " said: " + t;
}
