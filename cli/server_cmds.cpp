/*
 * Turns typed server names into module IDs, posts one start, stop or restart per ID, then polls
 * the panel's state until every ID reached the wanted status, a problem shows, or a minute passes.
 * Each poll's snapshot feeds judgeModules, which sorts each ID into done, pending or problem, and
 * also the StartHint, which records where each server's error log ended so a problem can point at
 * a log that really got new lines. For start and stop the hint marks the logs before posting. For
 * a restart, waitForStopHalf runs first and a log is marked only when its server is first seen
 * starting.
 */
#include "cli/server_cmds.h"

#include <cstdio>
#include <iostream>
#include <thread>

#include "cli/client.h"
#include "cli/logs_cmd.h"
#include "cli/start_hint.h"
#include "cli/status.h"
#include "core/json.h"
#include "core/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The stop half of a restart is waited for through at most 40 polls 250 ms apart, about 10
// seconds.
constexpr int kRestartStopPolls = 40;
constexpr milliseconds kRestartStopPause{250};
constexpr milliseconds kFirstLook{300};
constexpr milliseconds kLookPause{400};
// A server still at the opposite status becomes a problem only after 3 seconds; before that it
// stays pending.
constexpr milliseconds kSteadyGrace{3000};
// After a minute the watch ends with whatever the last look showed.
constexpr milliseconds kWatchLimit{60000};
constexpr size_t kNameWidth = 8;

// Typed names (lower-cased) that stand for a module ID.
const std::map<std::string, std::string>& aliases() {
  // Keys must be lower case, because the typed word is lower-cased before the lookup. A word not
  // found here passes through as typed, not lower-cased.
  static const std::map<std::string, std::string> table = {
      {"db", "mysql"},       {"mysqld", "mysql"},  {"mariadb", "mysql"},    {"database", "mysql"},
      {"pg", "postgres"},    {"psql", "postgres"}, {"pgsql", "postgres"},   {"postgresql", "postgres"},
      {"ngx", "nginx"},      {"nginx", "nginx"},   {"web", "apache"},       {"httpd", "apache"},
      {"apache2", "apache"},
  };
  return table;
}

std::string lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

// The status and display name of each module in one state answer.
struct ModuleTables {
  std::map<std::string, std::string> status, name;
};

// Replaces t wholesale, so an ID the panel no longer lists reads as "" rather than its earlier
// status. On a fetch error t is left as it was.
std::string pollTables(cliClient& c, ModuleTables& t) {
  cliState s;
  std::string err = fetchCliState(c, s);
  if (!err.empty()) return err;
  t = ModuleTables{};
  for (auto& m : s.modules) {
    t.status[m.id] = m.status;
    t.name[m.id] = m.name;
  }
  return "";
}

// A restart's start half begins only after its stop half, which writes to
// the same logs: a server's log is marked when it is first seen starting.
void markStarting(StartHint& hint, const std::vector<std::string>& ids, const ModuleTables& t) {
  // mark keeps an ID's first mark, so later looks that still see "starting" don't move it forward.
  for (auto& id : ids)
    if (lookup(t.status, id) == "starting") hint.mark({id});
}

// Waits, within bounds, until the stop half of a restart has begun.
std::string waitForStopHalf(cliClient& c, const std::vector<std::string>& ids, StartHint& hint) {
  // Returns as soon as no named server reads "running". After 40 polls it returns "" anyway and
  // the main watch takes over; a poll error ends the command.
  for (int i = 0; i < kRestartStopPolls; i++) {
    ModuleTables t;
    std::string err = pollTables(c, t);
    if (!err.empty()) return err;
    markStarting(hint, ids, t);
    bool anyRunning = false;
    for (auto& id : ids)
      if (lookup(t.status, id) == "running") anyRunning = true;
    // Example: with apache "stopped" and mysql "running" it keeps polling, and once mysql leaves
    // "running" too it returns.
    if (!anyRunning) return "";
    std::this_thread::sleep_for(kRestartStopPause);
  }
  return "";
}

// "Apache   running": the name filled to 8 characters, a space, the status.
std::string reportLine(const std::string& name, const std::string& status) {
  // Width is measured on the escaped text, so the padding matches what the terminal shows. "MySQL"
  // (5 columns) gets 3 spaces; a name of 8 or more columns gets only the single space.
  std::string shown = terminalCell(name);
  size_t width = displayWidth(shown);
  if (width < kNameWidth) shown.append(kNameWidth - width, ' ');
  return shown + " " + terminalCell(status) + "\n";
}

}  // namespace

std::string moduleAlias(const std::string& typed) {
  // The word is lower-cased only for the lookup; see aliases.
  std::string id = lookup(aliases(), toLower(typed));
  return id.empty() ? typed : id;
}

WatchVerdict judgeModules(const std::vector<std::string>& ids, const std::string& wanted,
                          const std::map<std::string, std::string>& statusByID,
                          const std::map<std::string, std::string>& nameByID, milliseconds elapsed) {
  // Any wanted value other than "stopped" is treated as "running", whose opposite is "stopped".
  std::string opposite = wanted == "stopped" ? "running" : "stopped";
  WatchVerdict v;
  for (auto& id : ids) {
    std::string status = lookup(statusByID, id);
    std::string name = lookup(nameByID, id);
    // Each ID lands in one place: skipped when at the wanted status, a problem when missing or
    // still opposite after the grace, else pending. Example: wanted "running", status "stopped", 4
    // s elapsed gives "Apache is stopped"; at 2 s it stays pending.
    if (status == wanted) continue;
    if (status == "missing") v.problems.push_back(name + " isn't installed (open the panel, then Components)");
    else if (status == opposite && elapsed > kSteadyGrace) v.problems.push_back(name + " is " + status);
    else {
      v.pending.push_back(id);
      continue;
    }
    // problemIDs grows only alongside problems, which keeps the two lists in the same order.
    v.problemIDs.push_back(id);
  }
  return v;
}

// Prefers the "<id>-error" log name, then the ID itself as a log name, else the activity log. So
// "mysql" gives "mysql-error", "redis" gives "redis", and an unknown ID gives "panel".
std::string errorLogName(const std::string& id) {
  if (!logFileName(id + "-error").empty()) return id + "-error";
  if (!logFileName(id).empty()) return id;
  return kActivityLogName;
}

std::string cliModules(cliClient& c, const std::string& action, const std::vector<std::string>& args) {
  std::vector<std::string> ids;
  // No names, or just "all", means apache and mysql only.
  if (args.empty() || (args.size() == 1 && args[0] == "all")) ids = {"apache", "mysql"};
  else
    for (auto& a : args) ids.push_back(moduleAlias(a));

  StartHint hint{c.root, {}};
  bool restart = action == "restart";
  // For start and stop the logs are marked before anything is posted; for a restart the marks
  // wait, because the stop half writes to the same logs.
  if (!restart) hint.mark(ids);
  for (auto& id : ids) {
    // Posting stops at the first error, and IDs before it were already sent.
    std::string err = c.post("module/" + id + "/" + action, Json::object(), nullptr);
    if (!err.empty()) return id + ": " + err;
  }
  if (restart) {
    std::string err = waitForStopHalf(c, ids, hint);
    if (!err.empty()) return err;
  }

  std::string wanted = action == "stop" ? "stopped" : "running";
  auto began = Clock::now();
  // The first look comes after 300 ms, and later looks follow every 400 ms.
  std::this_thread::sleep_for(kFirstLook);
  ModuleTables last;
  WatchVerdict verdict;
  for (;;) {
    std::string err = pollTables(c, last);
    if (!err.empty()) return err;
    if (restart) markStarting(hint, ids, last);
    auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
    verdict = judgeModules(ids, wanted, last.status, last.name, elapsed);
    // The watch ends when nothing is pending, or at the first problem even while other IDs are
    // still pending.
    if (verdict.pending.empty() || !verdict.problems.empty()) break;
    if (elapsed > kWatchLimit) break;
    std::this_thread::sleep_for(kLookPause);
  }

  // Every ID is reported from the last look, in typed order, whatever the verdict.
  for (auto& id : ids) {
    std::string name = lookup(last.name, id);
    // A panel that doesn't list the server still gets a readable line.
    if (name.empty()) name = id;
    std::cout << reportLine(name, lookup(last.status, id));
  }
  std::cout << std::flush;
  if (!verdict.problems.empty())
    return join(verdict.problems, "; ") + ". See: wendlor logs " + hint.logFor(verdict.problemIDs[0]);
  return "";
}
