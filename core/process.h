// Starting other programs. Children get an empty signal mask, default signal
// handlers and only the descriptors named here; everything the panel itself
// holds is close-on-exec. Each child starts a session of its own, with no
// controlling terminal: a panel run in the foreground keeps its terminal to
// itself, since a process that has the terminal can push input into it
// (TIOCSTI) for the shell to run after the panel. The session is also the
// child's process group, numbered with its PID.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// A child environment built as a map, so a later entry replaces an earlier one.
struct EnvMap {
  std::vector<std::pair<std::string, std::string>> vars;  // in first-seen order
  static EnvMap fromProcess();
  static EnvMap fromList(const std::vector<std::string>& entries);
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  const std::string* get(const std::string& name) const;
  std::vector<std::string> toList() const;
};

// How one child is started.
struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is the program; looked up on PATH without a '/'
  const EnvMap* env = nullptr;     // nullptr: the panel's own environment
  std::string dir;                 // working folder; "" keeps the panel's
  // The standard streams. A child never shares the panel's own, which may
  // be its terminal: "" is the null device too.
  std::string stdinPath = "/dev/null";
  std::string stdoutPath = "/dev/null";  // opened for appending
  std::string stderrPath = "/dev/null";  // "&1": the same as standard output
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;  // used instead of the paths when set
  // Another account for the child (the panel must be root): user and group
  // names; empty keeps the panel's own. The process keeps its PID and its
  // command line, so it is still found by the program's words.
  std::string user, group;
  // The child is killed (SIGKILL) when the panel ends, a `kill -9` included:
  // for tools whose work has no use without the panel (dumps, imports,
  // backups). The kernel ties this to the thread that starts the child, not
  // to the process, so that thread must outlive it (wait for it). Never for
  // servers, which may keep running after the panel.
  bool endWithPanel = false;
};

// Starts the child; returns its PID or -1 with `err` set.
pid_t spawnProcess(const SpawnSpec& launch, std::string& err);

// Waits for a child in a thread of its own, so it never lingers as a zombie.
void reapInBackground(pid_t pid);

// The result of a program that was run to its end.
struct RunResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;     // -1 when killed by a signal or not started
  std::string out;       // standard output
  std::string err;       // standard error, or the start error
  std::string combined;  // both streams in arrival order (when captured together)
};

// Runs a program with a time limit, capturing its output. With `combine` set
// standard error goes into `out` as well. The child is killed at the limit.
// `endWithPanel` as in SpawnSpec (the calling thread waits here, so it always
// outlives the program).
RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                     const EnvMap* env = nullptr, const std::string& dir = "", bool combine = false,
                     const std::string& input = "", bool endWithPanel = false);

// Sends `sig` to each of `targets` (a negative number names a process group)
// with the rights of uid:gid alone, from a short-lived child that has dropped
// root's: a number that meanwhile went to a process of a third account is
// never reached. The panel must be root. False when the child couldn't start.
bool signalAsAccount(uid_t uid, gid_t gid, const std::vector<pid_t>& targets, int sig);

// Finds a program on PATH like a shell; "" when not found.
std::string lookPath(const std::string& name);
