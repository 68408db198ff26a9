// What the JavaScript tooling keeps between calls, per root folder: the busy
// words, the running dev servers, the installs and builds under way, the
// ports reserved for starts under way and the sites being deleted, all behind
// one lock that is held only to read or change them.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sites/site_account.h"

struct App;
struct NpmRun;

// One running dev server.
struct DevProc {
  pid_t pid = -1;
  std::weak_ptr<NpmRun> run;  // its npm run, while its output is followed
  SiteAccount account;  // the account it runs as
  int port = 0;
  std::string script;
  std::time_t started = 0;
  std::atomic<bool> stopping{false};  // set by stopDev; never cleared

  void markDone();
  bool isDone();
  // True when done within `d`.
  bool waitDone(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// One npm install or build under way for a site.
struct SiteRun {
  std::weak_ptr<NpmRun> run;  // gone once its caller has done with it
  pid_t pid = -1;
  SiteAccount account;  // the account it runs as
};

// The dev lock and what it guards.
struct DevState {
  std::mutex mu;
  std::map<std::string, std::string> busy;                    // site name -> busy word
  std::map<std::string, std::shared_ptr<DevProc>> procs;      // site name -> dev server
  std::map<std::string, std::vector<SiteRun>> runs;           // site name -> installs and builds
  std::set<int> reserved;                                     // ports of starts under way
  std::map<std::string, int> halted;                          // site name -> deletions under way
  std::condition_variable changed;  // a busy word was cleared or a dev server left the table
};

DevState& devState(const App& a);

// Clears the site's busy word when the work ends, whichever way it ends.
struct BusyRelease {
  const App& a;
  std::string name;
  ~BusyRelease();
};

// The site's own log file under logs/: "dev-<slug>.log".
std::string devLogName(const std::string& name);
