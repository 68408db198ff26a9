// The computer's process list, the memory of given processes and the listening
// TCP ports. The process list and memory come from /proc (ps when /proc can't be
// read); the ports from lsof, else ss.
#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// One process of a snapshot.
struct Proc {
  int PID = 0;
  int PPID = 0;
  std::string Name;  // last path element of Path
  std::string Path;  // first word of the command line
  std::string Args;  // the command line's words joined by single spaces
  // The account that runs it (the real user id), -1 when unknown. Read from
  // the process's status: the owner of /proc/<pid> says nothing for a process
  // that changed accounts or made itself undumpable.
  uid_t UID = uid_t(-1);
};

// One listening TCP socket.
struct PortUse {
  int Port = 0;
  std::string Address;
  int PID = 0;
  std::string Program;
};

// Where a pass over the process table reads from: /proc itself, or a
// stand-in that tests drive.
struct ProcSource {
  std::function<std::vector<int>(bool& ok)> pids;  // the PIDs there now, ascending
  std::function<bool(int pid, Proc& out)> read;    // false when the process has ended
};
ProcSource procFS();

// One pass over the source, in ascending PID order; false when it lists no
// process at all. A process that appears while the pass runs is read too
// (see procs.cpp), so a server handing over to its own child is never missed.
bool scanProcs(const ProcSource& src, std::vector<Proc>& out);

std::vector<Proc> listProcs();

// A process list and the number of the moment its taking began (see
// App::procStamp): a list begun before a server's start or stop ended says
// nothing about that server any more.
struct ProcSnapshot {
  std::vector<Proc> procs;
  long long stamp = 0;
};

// The process monitor's list: the same records as listProcs, but a process
// is read from /proc only on its first passes and then once every 32
// passes, so a pass over an idle computer costs little more than listing
// /proc. Only for a view that may be slightly old; anything that acts on
// processes takes a fresh listProcs.
struct ProcCache {
  explicit ProcCache(ProcSource source = procFS()) : source_(std::move(source)) {}
  // `watched` names the records that are read again on every pass: a kept
  // record of a server's process would otherwise outlive the process, as a
  // zombie not yet reaped or a PID soon taken by another program, and show
  // a stopped server as running.
  std::vector<Proc> list(const std::function<bool(const Proc&)>& watched = nullptr);

 private:
  static constexpr int kReadsWhenNew = 2;
  static constexpr unsigned kRefreshEvery = 32;
  struct Entry {
    Proc proc;
    int reads = 0;
  };
  ProcSource source_;
  std::map<int, Entry> byPid_;
  unsigned pass_ = 0;
};
double memoryMB(const std::vector<int>& pids);

// Whether the process exists and hasn't ended (a zombie not yet reaped has).
bool processRuns(int pid);
// The processes of the account `uid` whose working folder is `dir` or lies
// below it and that have no controlling terminal (a terminal's session is a
// person's, not a program the panel started), with `envEntry` ("NAME=value")
// in their environment unless that is empty. The panel itself is never one.
std::vector<Proc> processesWorkingIn(const std::string& dir, uid_t uid, const std::string& envEntry);
std::vector<PortUse> listeningPorts();

// Parsers behind the three, kept apart so they can be fed tool output directly.
// ps's lines are "pid ppid ruid args".
std::vector<Proc> parsePsOutput(const std::string& out);
std::vector<PortUse> parseLsofOutput(const std::string& out);
std::vector<PortUse> parseSsOutput(const std::string& out);
double sumRssKiB(const std::string& out);
