// The common ground of every MariaDB operation: the connection arguments, the
// environment that carries the root password, the readiness test, the plain
// statement runner and a child run whose input and output are streams.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/procs.h"
#include "databases/databases.h"

struct App;

// What the MariaDB tools depend on outside the panel: where the client and dump
// programs are and whether the server runs. Tests replace `mariaProbe`.
struct MariaFacts {
  std::string client;  // "" when MariaDB isn't installed
  std::string dump;    // "" when the dump tool is missing
  bool running = false;
  std::vector<Proc> procs;  // the process list `running` was read from
};
extern std::function<MariaFacts(App&)> mariaProbe;
// Asked once MySQL runs, before anything connects, with the probe's process
// list: "" when the listener of MySQL's port is the panel's own server, else
// why nothing connects (see mysqlPortRefusal). Tests replace it.
extern std::function<std::string(App&, const std::vector<Proc>&)> mariaListener;

// The name rule for every database and account name: ^[A-Za-z0-9_]{1,64}$.
bool dbNameOK(const std::string& name);
// The system schemas that are never listed or dropped.
bool hiddenDB(const std::string& name);

// mariaConnectArgs (which refuse to hand the password over in clear text),
// then --default-character-set=utf8mb4.
std::vector<std::string> dbArgs(App& a);
// The client program and its arguments for every run of it: `dbArgs` with
// LOAD DATA LOCAL turned off.
std::vector<std::string> clientArgv(App& a);
// The panel's child environment with MYSQL_PWD=<root password> last.
std::vector<std::string> dbEnv(App& a);


using SqlRows = std::vector<std::vector<std::string>>;
// Runs one SQL text in batch mode and returns its rows, or sets `err`. With
// `secret` set the text goes on standard input, never on the command line.
SqlRows runSQL(App& a, const std::string& query, std::string& err, bool secret = false);

// The SQL literal of a text: backslashes doubled, quotes escaped, in quotes.
std::string sqlString(const std::string& s);
// A name in backticks, with each backtick inside doubled.
std::string sqlIdent(const std::string& s);

// One tool run whose standard input and output the caller streams. Standard
// error is collected (its tail kept) by a thread of its own; the run is killed
// when its deadline passes.
struct ToolRun {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input, -1 when not fed
  int out = -1;  // read end of its standard output, -1 when not read
  bool killed = false;

  // Starts `argv` with `env`; `feed`/`read` choose which pipes are made
  // (otherwise /dev/null, or `outFd` when given). "" or the start error.
  std::string start(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool feed, bool read,
                    std::chrono::seconds limit, int outFd = -1);
  void closeIn();
  // Reads and drops the rest of the output, then waits for the end. Returns ""
  // when the tool succeeded, else its own failure text ("exit status 1").
  std::string finish();
  // Standard error so far (only complete once finish returned), at most its last `max` bytes.
  std::string errTail(size_t max) const;
  ~ToolRun();

 private:
  struct Shared;
  std::shared_ptr<Shared> sh_;
};
