// The computer's process list, the memory of given processes and the listening
// TCP ports. The process list and memory come from /proc (ps when /proc can't be
// read); the ports from lsof, else ss.
#pragma once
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
};

// One listening TCP socket.
struct PortUse {
  int Port = 0;
  std::string Address;
  int PID = 0;
  std::string Program;
};

std::vector<Proc> listProcs();

// The process monitor's list: the same records as listProcs, but a process
// is read from /proc only on its first passes and then once every 32
// passes, so a pass over an idle computer costs little more than listing
// /proc. Only for a view that may be slightly old; anything that acts on
// processes takes a fresh listProcs.
struct ProcCache {
  std::vector<Proc> list();

 private:
  static constexpr int kReadsWhenNew = 2;
  static constexpr unsigned kRefreshEvery = 32;
  struct Entry {
    Proc proc;
    int reads = 0;
  };
  std::map<int, Entry> byPid_;
  unsigned pass_ = 0;
};
double memoryMB(const std::vector<int>& pids);
std::vector<PortUse> listeningPorts();

// Parsers behind the three, kept apart so they can be fed tool output directly.
std::vector<Proc> parsePsOutput(const std::string& out);
std::vector<PortUse> parseLsofOutput(const std::string& out);
std::vector<PortUse> parseSsOutput(const std::string& out);
double sumRssKiB(const std::string& out);
