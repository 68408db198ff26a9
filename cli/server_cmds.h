// start, stop and restart from the terminal: the typed names become module IDs,
// the panel is asked to act, and its state is watched until each named server
// got where it was sent, a problem shows, or time runs out. A problem points
// to the log that holds its reason (see start_hint.h).
#pragma once
#include <chrono>
#include <map>
#include <string>
#include <vector>

struct cliClient;

// The module ID a typed server name stands for (the name itself when no alias matches).
std::string moduleAlias(const std::string& typed);

// One look at the state: the names still under way and the problems found,
// with the IDs the problems concern in the same order.
struct WatchVerdict {
  std::vector<std::string> pending;
  std::vector<std::string> problems;
  std::vector<std::string> problemIDs;
};

// Judges each name against the wanted status ("running" or "stopped").
WatchVerdict judgeModules(const std::vector<std::string>& ids, const std::string& wanted,
                          const std::map<std::string, std::string>& statusByID,
                          const std::map<std::string, std::string>& nameByID, std::chrono::milliseconds elapsed);

// The log name the logs command accepts for a module's errors; the activity
// log's for a module without a log of its own.
std::string errorLogName(const std::string& id);

// The commands start, stop and restart (`action`) with the typed names.
std::string cliModules(cliClient& c, const std::string& action, const std::vector<std::string>& args);
