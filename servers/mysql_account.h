// The account MariaDB runs as, and that account's hold on the server's files.
// Any local account may log in as MariaDB's root user without a password and
// make the server write files where it likes, so under a root panel the
// server runs as the worker account that PHP runs as, never as root; a normal
// user's server runs as that user.
#pragma once
#include <sys/types.h>

#include <string>

#include "servers/worker_user.h"

struct App;

// Who mariadbd runs as. `switched` is set when that isn't the panel's own
// account (the panel runs as root); `known` when the system knows the account.
struct MySQLAccount {
  WorkerAccount name;  // login and group names; the login is "" when it can't be looked up
  uid_t uid = 0;
  gid_t gid = 0;
  bool switched = false;
  bool known = false;
};

// The account for this panel: its own, or under root the worker account.
MySQLAccount mysqlAccount();
// The same for a root panel with the worker `w`.
MySQLAccount switchedMySQLAccount(const WorkerAccount& w);

// Gives `dir` and everything in it to uid:gid, the folders' contents before
// the folders, so that a hand-over cut short is taken up again while the top
// is still root's. Links are never followed and stay as they are; only
// folders and regular files with a single name are handed over.
// "" or the first error.
std::string chownTreeNoFollow(const std::string& dir, uid_t uid, gid_t gid);

// Under a root panel, before a start: the worker account reaches the data,
// tmp and logs folders (else the error with the way out); the data folder
// left root's by an earlier start is handed over whole; the error log is the
// account's to write; a socket or pid file of another account left in tmp/ is
// removed (the server couldn't replace it). "" or why the start can't go on.
std::string prepareMySQLAccountFiles(App& a, const MySQLAccount& acc);
