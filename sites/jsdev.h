// JavaScript projects: finding Node.js and npm, running npm with its output
// streamed into the site's log, the per-site busy word, package installs,
// production builds and the dev servers behind the sites' addresses.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/process.h"
#include "sites/site_account.h"
#include "sites/sites.h"

struct App;

// ---- Node.js and npm ----

// The Node.js program to use: the panel's own, then PATH, then Homebrew's; "" when none.
std::string nodeExe(const App& a);
// npm's command-line script for that program; "" when none is found.
std::string npmCLI(const std::string& node);
// The same search with the fixed places and the npm on PATH given, so it can be checked anywhere.
std::string npmCLIFrom(const std::string& node, const std::vector<std::string>& fixed, const std::string& npmOnPath);
// The environment of every npm run as the account `as`: the panel's (as
// setAccountEnv makes it the account's), with the chosen Node.js first on PATH.
EnvMap nodeEnv(const App& a, const std::string& node, const SiteAccount& as = {});

// One npm process: the read end of its combined output and, once it has
// ended, its exit code (-1 when a signal ended it).
struct NpmRun {
  pid_t pid = -1;
  int out = -1;  // read end; the reader closes it when done
  // Raised once its processes have been ended (the site is being deleted):
  // its reader stops, whoever may still hold the pipe's write end.
  std::atomic<bool> abandoned{false};
  // Waits for the process to end; its exit code.
  int wait();
  // Whether the process has ended.
  bool ended();
  ~NpmRun();

  struct Exit;
  std::shared_ptr<Exit> exit;
};

// Starts a program in `dir` as the account `as`, in a process group of its
// own, both output streams on one pipe; nullptr with `err` set when the start
// fails. `env` is the child's whole environment, built on setAccountEnv for `as`.
std::shared_ptr<NpmRun> startPiped(const std::vector<std::string>& argv, const EnvMap& env, const std::string& dir,
                                   std::string& err, const SiteAccount& as = {});
// Starts `node npm-cli.js args...` in `dir` as the account `as` in a process
// group of its own; nullptr with `err` set when Node.js or npm is missing or
// the start fails.
std::shared_ptr<NpmRun> runNpm(const App& a, const std::string& dir, const std::vector<std::string>& args,
                               const EnvMap* extra, const SiteAccount& as, std::string& err);
// runNpm for the site `name`, the run kept among the site's installs and
// builds until its caller lets go of it, so that a deletion of the site can
// end it; one that starts while the site is being deleted is ended at once.
std::shared_ptr<NpmRun> runSiteNpm(App& a, const std::string& name, const std::string& dir,
                                   const std::vector<std::string>& args, const EnvMap* extra, const SiteAccount& as,
                                   std::string& err);
// Keeps `run`, a tool started as `as` for the site `name`, among the site's
// runs until its caller lets go of it, so that a deletion of the site ends
// it; one that starts while the site is being deleted is ended at once.
void keepSiteRun(App& a, const std::string& name, const std::shared_ptr<NpmRun>& run, const SiteAccount& as);
// Ends the npm process `pid`, run as `as`, with everything it started; the
// processes it signalled.
std::vector<pid_t> endNpmTree(pid_t pid, const SiteAccount& as);
// Ends the run's processes as endNpmTree does and abandons its output; the
// processes it signalled.
std::vector<pid_t> endRun(NpmRun& run, const SiteAccount& as);
// Copies the run's output into logs/<logFile> (colour codes removed) and at
// most `max` notable lines into the activity log; returns when the output
// ends or the run is abandoned.
void pumpOutput(App& a, const std::string& name, NpmRun& run, const std::string& logFile, int max);

// ---- Per-site actions ----

// The JavaScript site of that folder name; with `err` set when none.
Site jsSite(const App& a, const std::string& name, std::string& err);
// Claims (non-empty word) or releases (empty word) the site's busy word.
bool setDevBusy(const App& a, const std::string& name, const std::string& word);
// Installs the project's packages as the account `as`; "" or the error. The
// caller holds the busy word.
std::string npmInstallLocked(App& a, const std::string& name, const std::string& dir, const SiteAccount& as);
// The "npm-install" action, synchronous; "" or the error.
std::string npmInstall(App& a, const std::string& name);
// The "build" action: checks, then builds on a thread of its own; "" or the error.
std::string jsBuild(App& a, const std::string& name);

// ---- Dev servers ----

// The first of "dev", "start", "serve" among the scripts; "" when none.
std::string devScript(const std::map<std::string, std::string>& scripts);
// npm's arguments for the project's dev server on `port`.
std::vector<std::string> devArgs(const std::string& kind, const std::string& script, int port);
// The CRC-32 (IEEE) of a text.
unsigned long crc32Of(const std::string& s);
// Chooses and reserves a port in 5200-5999 for the site; 0 when none is free.
// The reservation holds until releaseDevPort or until the port enters the table.
int reserveDevPort(const App& a, const std::string& name);
void releaseDevPort(const App& a, int port);
// Checks, then starts the site's dev server on a thread of its own; "" or the error.
std::string startDev(App& a, const std::string& name);
// Ends the site's dev server and waits up to 5 seconds; "" or the error.
std::string stopDev(App& a, const std::string& name);

// Ends everything the panel runs for one site (its dev server, an install, a
// build, a dev server's start, a new-site job's tools, and what any of them
// left working in the site) and waits until those processes are gone; while
// it lives nothing new starts there: for a site whose folder is about to move.
struct SiteHalt {
  // `dir` is the site's folder: what still works there as the site's
  // account after it left the tools' sessions is ended too.
  SiteHalt(App& a, const std::string& name, const std::string& dir);
  ~SiteHalt();
  SiteHalt(const SiteHalt&) = delete;
  SiteHalt& operator=(const SiteHalt&) = delete;
  std::string err;  // "" once all of it has ended, else why not

 private:
  App& a_;
  std::string name_;
};
