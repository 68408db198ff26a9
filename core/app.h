// The one application object of a panel process: root folder, run token,
// settings, activity log, modules, components, process snapshot and the quit
// signal. Other subsystems reach it through a reference and add their own
// operations as free functions taking `App&`.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/layout.h"
#include "core/procs.h"
#include "core/settings.h"

struct Module;
struct Component;

// One activity-log entry.
struct LogEntry {
  long long ID = 0;
  std::string Time;  // hh:mm:ss, local
  std::string Src;
  std::string Level;
  std::string Msg;
  // The entry as the state answer carries it, encoded once when logged: the
  // page asks for up to the whole log every second.
  std::string Encoded;
};

// A signal that is only ever closed, once; waiters wake when it closes.
struct QuitSignal {
  void close();
  bool closed() const;
  // Waits up to `d`; true when the signal is (or becomes) closed.
  bool waitFor(std::chrono::milliseconds d) const;
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

struct App {
  std::string Root;
  std::string token;
  std::string panelAddr;  // "127.0.0.1:<port>", set once when the HTTP server listens

  std::vector<std::shared_ptr<Module>> modules;        // apache, nginx, mysql, redis, postgres
  std::vector<std::shared_ptr<Component>> components;  // display order

  QuitSignal quit;

  Settings S() const;
  // Makes `s` current and writes wendlor.json; "" or the write error.
  std::string saveSettings(const Settings& s);

  void log(const std::string& src, const std::string& level, const std::string& msg);
  std::vector<LogEntry> logsSince(long long since) const;
  // The same entries and a copy of the settings, taken in one hold of the
  // lock so that both belong to the same moment.
  std::vector<LogEntry> logsSince(long long since, Settings& settings) const;
  void clearLog();
  // Stops writing logs/panel.log; later entries stay in memory only.
  void closeLogFile();

  std::vector<Proc> currentProcs() const;
  // A number for a process list about to be taken; each call gives a larger
  // one, so numbers order the moments the lists began.
  long long procStamp();
  // Keeps the list as the snapshot unless one begun later is kept already
  // (a pass of the monitor can end after a start that ended during it).
  void setProcs(ProcSnapshot snapshot);
  // A fresh list (listProcs), stamped and kept as the snapshot.
  ProcSnapshot freshProcs();

  void requestQuit();

  // The server layout of this computer (Debian's, or Homebrew's where it is
  // installed), worked out afresh on every call.
  Layout layout() const;
  // The environment for the managed servers and their tools.
  std::vector<std::string> panelEnv() const;
  // The environment for what runs as another account and for the web
  // servers, whose workers do: under root only what of panelEnv passes to
  // another account (otherAccountEnv), for a normal user panelEnv itself.
  std::vector<std::string> accountEnv() const;

  Module* module(const std::string& id) const;

  std::string path(const std::string& rel) const;  // Root joined with rel

  ~App();

 private:
  friend std::shared_ptr<App> newApp(const std::string& root);
  mutable std::mutex mu_;  // leaf lock: settings, log ring, snapshot
  Settings settings_;
  std::vector<LogEntry> logs_;
  long long nextLog_ = 0;
  std::FILE* logFile_ = nullptr;
  std::vector<Proc> procs_;
  long long procsStamp_ = 0;  // the stamp of procs_
  std::atomic<long long> lastStamp_{0};
  std::mutex saveMu_;  // serialises writes of wendlor.json
  std::once_flag quitOnce_;
};

// Builds the application object for `root`: token, settings read over the
// defaults, the log file, and the modules and the component catalogue of the
// subsystems that provide them (core/services.h).
std::shared_ptr<App> newApp(const std::string& root);

// Opens a log of the panel's in logs/ for appending. What the panel and the
// programs it starts write there may lead to the run token (the page address
// with WENDLOR_DEBUG): a new log is made 0600, and one of the panel's own that
// an earlier version left readable by others is closed to them. A log of
// another account is not written. -1 when it can't be opened.
int openPrivateLog(const std::string& path);
// Closes a log of the panel's own to other accounts when it is there; leaves
// anything else alone.
void closeLogToOthers(const std::string& path);

// A random run token: 32 lower-case hexadecimal digits.
std::string newToken();

constexpr const char* kPanelVersion = "1.0.0";
constexpr int kLogRingSize = 800;
// The longest message an entry keeps, in bytes; a longer one is cut and marked
// with "…". Messages carry outside text (a caught mail's subject, a server's
// error line), and the page may ask for the whole ring at once.
constexpr size_t kLogMessageMax = 1000;
