// The log a failed start, stop or restart points the user to: the log of the
// first server with a problem when that log got lines during the command,
// else the activity log, where the panel writes every reason it finds itself
// (a busy port, a missing program, PostgreSQL refusing root).
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Where one log file stood at a moment: its identity and size, or absent.
struct LogMark {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
};

LogMark markLogFile(const std::string& path);
// True when the file holds a line written after the mark that says something:
// not blank, and not the header the panel writes before starting a server.
// A file emptied or replaced since the mark counts from its start.
bool hasLinesSince(const std::string& path, const LogMark& mark);

// The marks of the named servers' logs, taken as their start begins.
struct StartHint {
  std::string root;
  std::map<std::string, LogMark> marks;  // by module ID

  // Marks each server's log now, once; later calls leave a mark alone.
  void mark(const std::vector<std::string>& ids);
  // The name for the logs command: the server's log when it has lines
  // since its mark, else the activity log's.
  std::string logFor(const std::string& id) const;
};
