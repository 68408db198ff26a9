// One managed server (Apache, Nginx, MySQL, Redis, PostgreSQL): the record the
// application object owns. Its lifecycle (start, stop, health check, version)
// is the local servers' work; a process belongs to a module when its command
// line holds the module's marker path and it runs as the account the panel
// runs that server as, or descends from such a process (a root master's
// workers that switched to the worker account). Another account's process
// never belongs to a module, whatever its arguments say.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/layout.h"
#include "core/procs.h"
#include "core/settings.h"

struct App;

struct Module {
  std::string ID;
  std::string Name;
  App* a = nullptr;
  std::function<std::string(const Layout&)> exe;     // where the program would be
  std::string conf;                                   // marker path relative to the root
  std::function<std::vector<int>(const Settings&)> ports;
  std::function<std::string(Module&)> start;          // "" or the error
  std::function<void(Module&)> stop;                  // clean shutdown attempt; may be empty
  std::string errorLog;                               // under logs/
  std::string workDir;                                // "" means the root folder
  // The user id of the account the panel runs this server as; empty means
  // the panel's own. -1 (an account the system doesn't know) owns nothing.
  std::function<uid_t()> account;

  std::string Exe() const;
  uid_t accountUid() const;
  // The server's processes in `procs`, ascending.
  std::vector<int> pids(const std::vector<Proc>& procs) const;
  bool Running() const;
  // One health check with a monitor snapshot; a snapshot begun before the
  // last start or stop ended is passed over.
  void check(const ProcSnapshot& snapshot);
  void logTail();
  bool setBusy(const std::string& word);
  bool Start();
  bool Stop();
  std::string version() const;
  // The module's entry in the state answer.
  nlohmann::ordered_json info() const;
  std::string busyWord() const;
  std::string markerPath() const;

 private:
  mutable std::mutex mu_;
  std::string busy_;
  bool wasRunning_ = false;
  long long settledAt_ = 0;  // the stamp of the list taken as the last start or stop ended
  // Ends a start or stop: keeps a fresh process list as the App's snapshot,
  // then clears the busy word. `wasRunning_` becomes `running`, or, when not
  // given, whether that list holds the server.
  void settle(std::optional<bool> running);
};
