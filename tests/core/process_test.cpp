#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "servers/worker_user.h"
#include "tests/test_util.h"

namespace {

// Reaps `pid` if it has ended: true and its wait status in `st`.
bool ended(pid_t pid, int& st) { return waitpid(pid, &st, WNOHANG) == pid; }

std::string statusLine(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// Field `n` (from 1) of /proc/<pid>/stat; the command's name in brackets may hold spaces.
std::string statField(pid_t pid, int n) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  size_t close = line.rfind(')');
  if (close == std::string::npos || n < 3) return "";
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= n && rest >> field; i++) {
  }
  return field;
}

std::string fdTarget(pid_t pid, int fd) {
  char buf[4096] = {};
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

std::string cmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> openFds(pid_t pid) {
  std::vector<std::string> fds;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return fds;
  while (dirent* de = readdir(d))
    if (de->d_name[0] != '.') fds.push_back(de->d_name);
  closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

constexpr unsigned long long kLibcThreadSignals = 3ull << 31;

void stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

// The kernel sends the death signal when the thread that started the child
// ends, the way it does when the whole panel is killed.
TEST(Process, ChildTiedToThePanelEndsWithTheThreadThatStartedIt) {
  pid_t tied = -1, free = -1;
  std::string err1, err2;
  std::thread([&] {
    SpawnSpec launch;
    launch.argv = {"/bin/sleep", "60"};
    free = spawnProcess(launch, err1);
    launch.endWithPanel = true;
    tied = spawnProcess(launch, err2);
  }).join();
  ASSERT_GT(free, 0) << err1;
  ASSERT_GT(tied, 0) << err2;
  int st = 0;
  bool tiedEnded = waitUntil([&] { return ended(tied, st); }, 20);
  // Both were signalled (or not) in the same step of the thread's end.
  int freeSt = 0;
  bool freeEnded = ended(free, freeSt);
  if (!freeEnded) stop(free);
  if (!tiedEnded) stop(tied);
  ASSERT_TRUE(tiedEnded) << "waiting for the tied child to end after its thread ended";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  EXPECT_FALSE(freeEnded) << "a child without the flag outlives the thread";
}

// Both ways of starting a child hand it the same state, whatever the
// starting thread blocks or ignores: a session of its own without a
// terminal, default signals, and only its standard descriptors.
TEST(Process, ChildrenGetDefaultSignalsEmptyMaskAndOnlyTheirStandardDescriptors) {
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied to the panel" : "plain");
    pid_t pid = -1;
    std::string err;
    TempDir t;
    std::thread([&] {
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGUSR1);
      pthread_sigmask(SIG_BLOCK, &block, nullptr);
      struct sigaction ign {}, old{};
      ign.sa_handler = SIG_IGN;
      sigaction(SIGUSR2, &ign, &old);
      int stray = open("/dev/null", O_RDONLY);  // without close-on-exec, as a library might
      SpawnSpec launch;
      launch.argv = {"/bin/sleep", "60"};
      launch.dir = t.path;
      launch.endWithPanel = tied;
      pid = spawnProcess(launch, err);
      close(stray);
      sigaction(SIGUSR2, &old, nullptr);
      if (pid > 0) {
        EXPECT_TRUE(waitUntil([&] { return cmdline(pid).rfind("/bin/sleep", 0) == 0; }, 20))
            << "waiting for the child's exec";
      }
      // Checked before this thread ends, which ends a tied child.
      if (pid > 0) {
        EXPECT_EQ(getsid(pid), pid) << "a session of its own";
        EXPECT_EQ(getpgid(pid), pid) << "a negative PID reaches its group";
        EXPECT_EQ(statField(pid, 7), "0") << "no controlling terminal";
        EXPECT_EQ(statusLine(pid, "SigBlk"), "\t0000000000000000");
        // The C library's posix_spawn leaves its own two thread signals
        // (32 and 33) ignored; every signal a program uses is at its default.
        EXPECT_EQ(std::stoull(statusLine(pid, "SigIgn"), nullptr, 16) & ~kLibcThreadSignals, 0u);
        // A program opens files of its own while it starts (the locale): the
        // descriptors settle on the three standard ones.
        EXPECT_TRUE(waitUntil([&] { return openFds(pid) == std::vector<std::string>{"0", "1", "2"}; }, 20))
            << "waiting for the child to hold only its standard descriptors";
        // None of them is the panel's own stream (its terminal in the foreground).
        for (int fd : {0, 1, 2}) EXPECT_EQ(fdTarget(pid, fd), "/dev/null") << fd;
        char cwd[4096] = {};
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
        EXPECT_EQ(std::string(cwd, n > 0 ? size_t(n) : 0), t.path);
        stop(pid);
      }
    }).join();
    ASSERT_GT(pid, 0) << err;
  }
}

TEST(Process, RunTiedToThePanelCapturesLikeAnyRun) {
  struct Case {
    std::vector<std::string> argv;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {{"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, 3, "fed", "oops\n"},
      {{"/bin/sh", "-c", "pwd"}, 0, "/\n", ""},
  };
  for (auto& c : cases) {
    RunResult r = runProgram(c.argv, std::chrono::seconds(30), nullptr, "/", false, "fed", true);
    EXPECT_TRUE(r.started) << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  TempDir t;
  writeText(t.file("not-a-program"), "#!/bin/sh\n");
  RunResult r = runProgram({t.file("not-a-program")}, std::chrono::seconds(30), nullptr, "", false, "", true);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.err, "fork/exec " + t.file("not-a-program") + ": permission denied");
}

// Another account's rights alone: a number that went to a process of a third
// account (root's here) is never reached.
TEST(SignalAsAccount, ReachesOnlyThatAccountsProcesses) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  WorkerAccount w = apacheWorker();
  uid_t uid = 0;
  gid_t gid = 0;
  ASSERT_TRUE(workerIds(w, uid, gid));
  std::string err;
  SpawnSpec theirs;
  theirs.argv = {"/bin/sleep", "60"};
  theirs.user = w.user;
  theirs.group = w.group;
  pid_t workerPid = spawnProcess(theirs, err);
  ASSERT_GT(workerPid, 0) << err;
  // setpriv starts as root and leaves root's rights a moment later.
  ASSERT_TRUE(waitUntil([&] {
    struct stat st{};
    return stat(("/proc/" + std::to_string(workerPid)).c_str(), &st) == 0 && st.st_uid == uid;
  })) << "the process runs as the worker";
  SpawnSpec ours;
  ours.argv = {"/bin/sleep", "60"};
  pid_t rootPid = spawnProcess(ours, err);
  ASSERT_GT(rootPid, 0) << err;

  EXPECT_TRUE(signalAsAccount(uid, gid, {rootPid, workerPid}, SIGKILL));
  int st = 0;
  ASSERT_EQ(waitpid(workerPid, &st, 0), workerPid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_EQ(waitpid(rootPid, &st, WNOHANG), 0) << "root's process is out of the account's reach";
  kill(rootPid, SIGKILL);
  waitpid(rootPid, nullptr, 0);
}
