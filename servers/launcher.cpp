#include "servers/launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/net.h"
#include "core/process.h"
#include "core/tcp_listeners.h"
#include "core/text.h"
#include "servers/module.h"
#include "servers/worker_user.h"

std::string listenAddr(long long port, bool lan) {
  return sprintf_("%s:%lld", lan ? "0.0.0.0" : "127.0.0.1", port);
}

namespace {

// A listener whose process this account can't see.
constexpr const char* kUnseenListener = "another program";

// Connects to 127.0.0.1:port with a time limit; true when it connected.
bool connectLoopback(int port, int timeoutMs) {
  // Out-of-range ports are refused before any socket exists, because the uint16_t cast would wrap
  // them: 65536 would become 0.
  if (port <= 0 || port > 65535) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  // A nonblocking connect usually reports EINPROGRESS. The poll then waits at most timeoutMs for
  // writability, and SO_ERROR tells a made connection from a refused one. A timeout or a poll
  // error leaves ok false.
  int rc = connect(fd, (sockaddr*)&sa, sizeof sa);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeoutMs) == 1) {
      int soErr = 0;
      socklen_t len = sizeof soErr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      ok = soErr == 0;
    }
  }
  close(fd);
  return ok;
}

// Tries to listen on the address; "" when it worked, else why not.
std::string tryListen(int port, bool lan, bool& denied) {
  std::string err;
  // A backlog of 1 is enough because the socket only proves the bind works and is closed at once.
  int fd = openListener(port, lan, 1, err, &denied);
  if (fd >= 0) close(fd);
  return fd >= 0 ? "" : err;
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) return sprintf_("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "ended";
}

// Holds one outcome of a reaped process; the reaper never blocks on it.
struct ExitBox {
  // Shared through a shared_ptr by the detached reaper and startServer's loop. done and status are
  // touched only under mu, and cv wakes the loop when the exit is recorded.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
};

}  // namespace

bool waitPort(int port) { return connectLoopback(port, 300); }

std::string listenerName(const PortUse& use) {
  if (!use.Program.empty()) return sprintf_("%s (PID %d)", use.Program.c_str(), use.PID);
  if (use.PID > 0) return sprintf_("PID %d", use.PID);
  return kUnseenListener;
}

bool reachesLoopback(const std::string& address) {
  // The addresses a connection to 127.0.0.1 may land on, as lsof and ss
  // write them ("*" and "[::]" are the wildcards, IPv6's when dual-stack).
  static const char* const kReaching[] = {"127.0.0.1", "0.0.0.0", "*", "[::]", "::", "[::ffff:127.0.0.1]",
                                          "[::ffff:0.0.0.0]"};
  for (const char* a : kReaching)
    if (address == a) return true;
  return false;
}

std::string otherListener(const Module& m, int port, const std::vector<PortUse>& table, const std::vector<Proc>& procs) {
  // Module::pids returns the list sorted, which the binary_search below needs.
  std::vector<int> ours = m.pids(procs);
  bool own = false;
  std::string other;
  for (auto& use : table) {
    // Rows on other ports, or on addresses a loopback connection can't reach, are ignored.
    if (use.Port != port || !reachesLoopback(use.Address)) continue;
    if (use.PID > 0 && std::binary_search(ours.begin(), ours.end(), use.PID)) own = true;
    else if (other.empty()) other = listenerName(use);
  }
  if (!other.empty()) return other;
  // A port nobody seen holds may be another account's, which this account's
  // port table leaves out: only the server's own listener counts.
  return own ? "" : kUnseenListener;
}

std::string otherListener(const Module& m, int port, const std::vector<Proc>& procs) {
  std::vector<PortUse> table;
  // listenersAmong looks only among the server's own processes. When it can't answer, the full
  // table is read straight away.
  if (!listenersAmong(port, m.pids(procs), table)) table = listeningPorts();
  std::string other = otherListener(m, port, table, procs);
  // "" and a named listener are both final. Only the unseen-listener answer goes on to the slower
  // full lookup.
  if (other != kUnseenListener) return other;
  // Something else is there: the full port table (lsof, ss), slow but only
  // on this way, names it where this account may see it.
  std::string named = otherListener(m, port, listeningPorts(), procs);
  // If the full table shows only the server's own listener, the earlier "another program" is kept
  // rather than reporting the port as the server's.
  return named.empty() ? other : named;
}

std::string portFree(const std::string& name, int port, bool lan) {
  bool denied = false;
  std::string err = tryListen(port, lan, denied);
  if (err.empty() && !connectLoopback(port, 300)) return "";
  if (denied) {
    // Not a busy port: this user may not open ports below 1024.
    return sprintf_("Port %d can't be opened without administrator rights on Linux.\nPick another %s port, from 1024 up, in Settings.",
                    port, name.c_str());
  }
  // The first table row on this port names the owner, whatever its address. With no row, it stays
  // "another program".
  std::string owner = "another program";
  for (auto& p : listeningPorts()) {
    if (p.Port != port) continue;
    owner = listenerName(p);
    break;
  }
  return sprintf_("Port %d is already in use by %s.\nStop that program, or pick another %s port in Settings.", port,
                  owner.c_str(), name.c_str());
}

std::string startHeaderLine(const std::string& serverName) {
  // isStartHeaderLine matches only the fixed prefix, middle and suffix, so the local time stamp
  // between them may take any form.
  return "---- " + serverName + " started by Wendlor Panel at " + rfc3339Local(std::time(nullptr)) + " ----";
}

bool isStartHeaderLine(const std::string& line) {
  return startsWith(line, "---- ") && contains(line, " started by Wendlor Panel at ") && endsWith(line, " ----");
}

std::vector<std::string> tailLines(const std::string& path, size_t n) {
  // Only the end is read: a server's account writes its log, and whoever
  // logs in to that server may make the log grow without bound.
  constexpr off_t kWindow = 65536;
  // A link or a non-regular file in logs/ gives no lines rather than the end of whatever it points
  // at.
  int fd = openRegularNoFollow(path, O_RDONLY);
  if (fd < 0) return {};
  struct stat st{};
  std::string data;
  if (fstat(fd, &st) == 0) {
    // A 100000-byte log is read from offset 34464, which is its last 65536 bytes. A 1000-byte log
    // is read whole. The first, possibly cut line of a window is kept.
    off_t start = st.st_size > kWindow ? st.st_size - kWindow : 0;
    data.resize(size_t(st.st_size - start));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t r = pread(fd, data.data() + got, data.size() - got, start + off_t(got));
      // EINTR retries the read. End of file (as when the file shrank) or another error stops it,
      // and data keeps what was read so far.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    data.resize(got);
  }
  close(fd);
  data = replaceAll(data, "\r\n", "\n");
  while (!data.empty() && data.back() == '\n') data.pop_back();
  auto lines = split(data, "\n");
  // Keeps the last n lines: 10 lines with n=6 drop the first 4, and n=0 leaves none.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - long(n));
  return lines;
}

std::string startServer(Module& m, const std::vector<std::string>& args, int port, const std::string& logName,
                        std::chrono::milliseconds wait, const WorkerAccount* runAs) {
  App& a = *m.a;
  SpawnSpec launch;
  launch.argv.push_back(m.Exe());
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  // A module without its own working folder runs in the panel's root folder.
  launch.dir = m.workDir.empty() ? a.Root : m.workDir;
  // Under root each server's code runs as the worker (Apache's and Nginx's
  // workers inherit their master's environment): root's own stays with root.
  EnvMap env = EnvMap::fromList(a.accountEnv());
  launch.env = &env;
  if (runAs) {
    launch.user = runAs->user;
    launch.group = runAs->group;
  }
  std::string consolePath = a.path("logs/" + logName);
  // If the log can't be opened, no header is written and the server starts with the spawner's
  // default output.
  int logFd = openAppendNoFollow(consolePath);
  if (logFd >= 0) {
    std::string header = "\n" + startHeaderLine(m.Name) + "\n";
    if (write(logFd, header.data(), header.size()) < 0) {
    }
    launch.stdoutFd = logFd;
    launch.stderrFd = logFd;
  }
  std::string err;
  pid_t pid = spawnProcess(launch, err);
  // The panel's copy of the log descriptor is closed whether or not the spawn worked.
  if (logFd >= 0) close(logFd);
  if (pid < 0) return m.Name + " couldn't start: " + err;

  // The reaper is detached and may outlive this call, so the shared_ptr keeps the box alive for
  // it. Reaping also keeps the exited child from staying a zombie.
  auto box = std::make_shared<ExitBox>();
  std::thread([pid, box] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> l(box->mu);
    box->done = true;
    box->status = st;
    box->cv.notify_all();
  }).detach();

  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    bool ended;
    int status;
    {
      std::unique_lock<std::mutex> l(box->mu);
      // Each round waits up to 250 ms for an exit. While the server lives, the port is probed for
      // up to 300 ms, so a working start is noticed within about one round.
      ended = box->cv.wait_for(l, std::chrono::milliseconds(250), [&] { return box->done; });
      status = box->status;
    }
    if (!ended) {
      if (waitPort(port)) return "";
      continue;
    }
    // A clean exit with the port answering counts as started. A server that forks and lets its
    // first process exit ends up here.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && waitPort(port)) return "";
    std::string reason = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "it ended without opening its port"
                                                                         : describeExit(status);
    std::string msg = m.Name + " stopped right after starting (" + reason + ").";
    std::vector<std::string> lines;
    if (!m.errorLog.empty()) lines = tailLines(a.path("logs/" + m.errorLog), 6);
    // When the error log and the console log are the same file, it is quoted once. Otherwise up to
    // 6 error lines are followed by up to 4 console lines.
    if (m.errorLog != logName) {
      auto more = tailLines(consolePath, 4);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    for (auto& l : lines) {
      // Launcher headers, which start with "----", and blank lines are left out of the message.
      if (startsWith(l, "----") || trimSpace(l).empty()) continue;
      msg += "\n  " + l;
    }
    return msg;
  }
  // Running out of time without an exit leaves the server running; only this message is returned.
  return sprintf_("%s started but isn't answering on port %d yet. Check its log.", m.Name.c_str(), port);
}

namespace {
// versionMu guards versionCache. It isn't held while the program runs, so two callers may both run
// it, and the later one writes the same key.
std::mutex versionMu;
std::map<std::string, std::string> versionCache;
}  // namespace

std::string exeVersion(const std::string& exe, const std::vector<std::string>& args, const std::string& pattern) {
  struct stat st{};
  if (stat(exe.c_str(), &st) != 0) return "";
  // The modification time in nanoseconds is part of the key, so a replaced program file is run
  // again. The joined args keep "-v" and "--version" apart.
  long long ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  std::string key = sprintf_("%s|%lld|%s", exe.c_str(), ns, join(args, " ").c_str());
  {
    std::lock_guard<std::mutex> l(versionMu);
    auto it = versionCache.find(key);
    if (it != versionCache.end()) return it->second;
  }
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  // Runs for at most 6 seconds in the program's folder. A failure or no match gives "", which is
  // cached too until the file changes.
  auto r = runProgram(argv, std::chrono::seconds(6), nullptr, dirName(exe), true);
  std::string v;
  // An invalid pattern also yields "".
  RE2 re(pattern);
  if (re.ok()) RE2::PartialMatch(r.out, re, &v);
  std::lock_guard<std::mutex> l(versionMu);
  versionCache[key] = v;
  return v;
}

std::string phpVersion(const App& a) {
  std::string php = a.layout().PHPExe;
  if (!fileExists(php)) return "";
  // -n makes PHP skip its ini files. The pattern takes "8.2.7" from output such as "PHP 8.2.7
  // (cli)".
  return exeVersion(php, {"-n", "-v"}, R"(PHP (\d+\.\d+\.\d+))");
}
