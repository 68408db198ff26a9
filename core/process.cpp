#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/files.h"
#include "core/text.h"

extern char** environ;

EnvMap EnvMap::fromProcess() {
  std::vector<std::string> list;
  for (char** e = environ; e && *e; e++) list.emplace_back(*e);
  return fromList(list);
}

EnvMap EnvMap::fromList(const std::vector<std::string>& entries) {
  EnvMap m;
  for (auto& e : entries) {
    size_t at = e.find('=');
    if (at == std::string::npos) m.set(e, "");
    else m.set(e.substr(0, at), e.substr(at + 1));
  }
  return m;
}

void EnvMap::set(const std::string& name, const std::string& value) {
  for (auto& kv : vars)
    if (kv.first == name) {
      kv.second = value;
      return;
    }
  vars.emplace_back(name, value);
}

void EnvMap::unset(const std::string& name) {
  for (auto it = vars.begin(); it != vars.end(); ++it)
    if (it->first == name) {
      vars.erase(it);
      return;
    }
}

const std::string* EnvMap::get(const std::string& name) const {
  for (auto& kv : vars)
    if (kv.first == name) return &kv.second;
  return nullptr;
}

std::vector<std::string> EnvMap::toList() const {
  std::vector<std::string> out;
  for (auto& kv : vars) out.push_back(kv.first + "=" + kv.second);
  return out;
}

bool signalAsAccount(uid_t uid, gid_t gid, const std::vector<pid_t>& targets, int sig) {
  // Everything the child touches is ready before the fork: it only makes system calls.
  const pid_t* list = targets.data();
  size_t n = targets.size();
  // No handler of the panel may run in the child.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = fork();
  if (child != 0) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return false;
  if (child == 0) {
    // Raw calls: they change this one thread, the only one the child has.
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0)
      _exit(127);
    for (size_t i = 0; i < n; i++) kill(list[i], sig);
    _exit(0);
  }
  int st = 0;
  while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) {
    return (fileExists(name) && access(name.c_str(), X_OK) == 0) ? name : "";
  }
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (auto& dir : split(p, ":")) {
    std::string cand = joinPath(dir.empty() ? "." : dir, name);
    if (fileExists(cand) && access(cand.c_str(), X_OK) == 0) return cand;
  }
  return "";
}

namespace {

// posix_spawn with the attributes every child gets: signals reset, mask
// empty, a session of its own.
int posixSpawn(const SpawnSpec& launch, const char* prog, char* const* argv, char* const* envp, int inFd, int outFd,
               int errFd, pid_t& pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inFd >= 0) posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  if (!launch.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.dir.c_str());
  // Libraries (the HTTP server among them) open descriptors without close-on-exec;
  // the child must inherit none of them.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  int rc = posix_spawn(&pid, prog, &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

constexpr int kKernelSignals = 64;

// What a forked child does before it runs the program; everything it needs
// is prepared before the fork.
struct ChildPlan {
  const char* prog;
  char* const* argv;
  char* const* envp;
  int in, out, err;
  const char* dir;   // nullptr: keep
  pid_t parent;      // the panel's PID, taken before the fork
  int report;        // close-on-exec pipe: an errno written here means the start failed
  int maxFd;         // the highest descriptor to close when close_range is missing
};

// Closes the descriptors from..to (inclusive).
void closeFds(int from, int to, int maxFd) {
  if (from > to) return;
  if (syscall(SYS_close_range, unsigned(from), unsigned(to), 0u) == 0) return;
  for (int fd = from; fd <= to && fd <= maxFd; fd++) close(fd);
}

// Tells the parent why the child couldn't start, and ends the child.
[[noreturn]] void failChild(int report, int e) {
  ssize_t w = write(report, &e, sizeof e);
  (void)w;
  _exit(127);
}

// Runs in the forked child of a threaded process: only async-signal-safe
// calls (another thread may have held a lock at the fork), no allocation.
[[noreturn]] void runChild(const ChildPlan& p) {
  auto fail = [&p](int e) { failChild(p.report, e); };
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The panel may have ended before the line above: then no signal comes.
  if (getppid() != p.parent) _exit(127);
  // The system call itself: the C library refuses the signals it keeps for
  // its threads, which an ignoring parent may have handed down all the same.
  // All zero is the default action with no flags and an empty mask.
  const char dfl[64] = {};
  for (int sig = 1; sig <= kKernelSignals; sig++) syscall(SYS_rt_sigaction, sig, dfl, nullptr, kKernelSignals / 8);
  if (setsid() < 0) fail(errno);
  int fds[3] = {p.in, p.out, p.err};
  for (int target = 0; target < 3; target++) {
    if (fds[target] < 0) continue;
    // dup2 onto itself keeps close-on-exec: clear it instead.
    int rc = fds[target] == target ? fcntl(target, F_SETFD, 0) : dup2(fds[target], target);
    if (rc < 0) fail(errno);
  }
  if (p.dir && chdir(p.dir) != 0) fail(errno);
  // The report pipe is close-on-exec and stays open until the exec succeeds.
  closeFds(3, p.report - 1, p.maxFd);
  closeFds(p.report + 1, ~0u >> 1, p.maxFd);
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  execve(p.prog, p.argv, p.envp);
  failChild(p.report, errno);
}

// fork and exec like posixSpawn, with the child bound to the panel's life:
// posix_spawn has no attribute for a death signal.
int forkTiedToPanel(const SpawnSpec& launch, const char* prog, char* const* argv, char* const* envp, int inFd,
                    int outFd, int errFd, pid_t& pid) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  // Above the standard descriptors, which the child replaces.
  for (int& fd : report)
    if (fd < 3) {
      int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      close(fd);
      fd = moved;
    }
  if (report[0] < 0 || report[1] < 0) {
    int e = errno;
    for (int fd : report)
      if (fd >= 0) close(fd);
    return e;
  }
  rlimit lim{};
  int maxFd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < (1u << 20)
                  ? int(lim.rlim_cur) - 1
                  : (1 << 20) - 1;
  ChildPlan plan{prog, argv, envp, inFd, outFd, errFd, launch.dir.empty() ? nullptr : launch.dir.c_str(),
                 getpid(), report[1], maxFd};
  // No handler of the panel may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = fork();
  if (pid == 0) runChild(plan);
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return forkErr;
  }
  int childErr = 0;
  ssize_t n;
  while ((n = read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n != ssize_t(sizeof childErr)) return 0;  // the pipe closed on exec: the program runs
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return childErr ? childErr : ECHILD;
}

// Builds the child's words and environment and starts it; the PID or -1.
pid_t spawnWith(const SpawnSpec& launch, int inFd, int outFd, int errFd, std::string& err) {
  if (launch.argv.empty()) {
    err = "no program";
    return -1;
  }
  std::string prog = launch.argv[0];
  if (prog.find('/') == std::string::npos) {
    std::string found;
    if (launch.env) {
      // Look the program up on the child's PATH, as a shell would.
      const std::string* p = launch.env->get("PATH");
      if (p)
        for (auto& dir : split(*p, ":")) {
          std::string cand = joinPath(dir.empty() ? "." : dir, prog);
          if (fileExists(cand) && access(cand.c_str(), X_OK) == 0) {
            found = cand;
            break;
          }
        }
    }
    if (found.empty()) found = lookPath(prog);
    if (found.empty()) {
      err = "exec: " + quote(prog) + ": executable file not found in $PATH";
      return -1;
    }
    prog = found;
  } else if (!fileExists(prog)) {
    err = "fork/exec " + prog + ": no such file or directory";
    return -1;
  }

  std::vector<std::string> words = launch.argv;
  if (!launch.user.empty()) {
    // setpriv drops the rights and then runs the program itself in the same
    // process. Changing the account clears the death signal: setpriv sets it again.
    std::string setpriv = lookPath("setpriv");
    if (setpriv.empty()) setpriv = "/usr/bin/setpriv";
    words.erase(words.begin());
    std::vector<std::string> front{setpriv, "--reuid=" + launch.user,
                                   "--regid=" + (launch.group.empty() ? launch.user : launch.group), "--init-groups"};
    if (launch.endWithPanel) front.push_back("--pdeathsig=KILL");
    front.push_back("--");
    front.push_back(prog);
    words.insert(words.begin(), front.begin(), front.end());
    prog = setpriv;
  }
  std::vector<char*> argv;
  for (auto& a : words) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envList;
  std::vector<char*> envp;
  char** envArg = environ;
  if (launch.env) {
    envList = launch.env->toList();
    for (auto& e : envList) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }
  pid_t pid = -1;
  int rc = launch.endWithPanel ? forkTiedToPanel(launch, prog.c_str(), argv.data(), envArg, inFd, outFd, errFd, pid)
                               : posixSpawn(launch, prog.c_str(), argv.data(), envArg, inFd, outFd, errFd, pid);
  if (rc != 0) {
    err = "fork/exec " + prog + ": " + errnoText(rc);
    return -1;
  }
  return pid;
}

constexpr const char* kNullDevice = "/dev/null";

// One standard stream of the child, opened by the panel; -1 with errno set.
// An output file is a regular file reached without a link; the null device
// is the one thing that isn't.
int openFor(const std::string& path, bool write) {
  std::string p = path.empty() ? kNullDevice : path;
  if (p == kNullDevice) return open(kNullDevice, (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (write) return openAppendNoFollow(p);
  return open(p.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

pid_t spawnProcess(const SpawnSpec& launch, std::string& err) {
  // A stream that can't be opened fails the start: left alone, the child
  // would get the panel's own, its terminal in the foreground.
  std::string failed;
  auto stream = [&](int given, const std::string& path, bool write) {
    if (given >= 0) return given;
    int fd = openFor(path, write);
    if (fd < 0 && failed.empty()) failed = "open " + (path.empty() ? kNullDevice : path) + ": " + errnoText(errno);
    return fd;
  };
  int in = stream(launch.stdinFd, launch.stdinPath, false);
  int out = stream(launch.stdoutFd, launch.stdoutPath, true);
  bool errIsOut = launch.stderrFd < 0 && launch.stderrPath == "&1";
  int errFd = errIsOut ? out : stream(launch.stderrFd, launch.stderrPath, true);
  pid_t pid = -1;
  if (failed.empty()) pid = spawnWith(launch, in, out, errFd, err);
  else err = failed;
  if (launch.stdinFd < 0 && in >= 0) close(in);
  if (launch.stdoutFd < 0 && out >= 0) close(out);
  if (launch.stderrFd < 0 && !errIsOut && errFd >= 0) close(errFd);
  return pid;
}

void reapInBackground(pid_t pid) {
  if (pid <= 0) return;
  std::thread([pid] {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit, const EnvMap* env,
                     const std::string& dir, bool combine, const std::string& input, bool endWithPanel) {
  RunResult r;
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    r.err = errnoText(errno);
    return r;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    r.err = errnoText(errno);
    return r;
  }
  bool feed = !input.empty();
  if (feed && pipe2(inPipe, O_CLOEXEC) != 0) feed = false;
  SpawnSpec launch;
  launch.argv = argv;
  launch.env = env;
  launch.dir = dir;
  launch.endWithPanel = endWithPanel;
  launch.stdoutFd = outPipe[1];
  launch.stderrFd = combine ? outPipe[1] : errPipe[1];
  if (feed) launch.stdinFd = inPipe[0];
  std::string err;
  pid_t pid = spawnProcess(launch, err);
  close(outPipe[1]);
  close(errPipe[1]);
  if (feed) close(inPipe[0]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (feed) close(inPipe[1]);
    r.err = err;
    return r;
  }
  r.started = true;
  if (feed) {
    // Small inputs only: written before reading, in a thread so a full pipe can't stall us.
    int fd = inPipe[1];
    std::string copy = input;
    std::thread([fd, copy] {
      signal(SIGPIPE, SIG_IGN);
      size_t off = 0;
      while (off < copy.size()) {
        ssize_t n = write(fd, copy.data() + off, copy.size() - off);
        if (n <= 0) break;
        off += size_t(n);
      }
      close(fd);
    }).detach();
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, int(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        fds[i].fd = -1;
        open--;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, size_t(got));
      r.combined.append(buf, size_t(got));
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int st = 0;
  while (true) {
    pid_t w = waitpid(pid, &st, r.timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      // Output closed but the program is still running (it passed its pipes on).
      if (std::chrono::steady_clock::now() >= deadline) {
        r.timedOut = true;
        kill(pid, SIGKILL);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  if (WIFEXITED(st)) r.exitCode = WEXITSTATUS(st);
  return r;
}
