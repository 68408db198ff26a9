// The account the database servers (MariaDB, Redis) run as, and that
// account's hold on their files. Any local account may log in to them without
// a password (MariaDB's root, Redis) and make the server write files where it
// likes, so under a root panel they run as the worker account that PHP runs
// as, never as root; a normal user's servers run as that user.
#pragma once
#include <sys/types.h>

#include <string>

#include "servers/worker_user.h"

struct App;

// Who a database server runs as. `switched` is set when that isn't the
// panel's own account (the panel runs as root); `known` when the system knows
// the account.
struct ServerAccount {
  WorkerAccount name;  // login and group names; the login is "" when it can't be looked up
  uid_t uid = 0;
  gid_t gid = 0;
  bool switched = false;
  bool known = false;
};

// The account for this panel: its own, or under root the worker account.
ServerAccount serverAccount();
// The user id of that account; -1 when a root panel's worker account isn't
// known to the system.
uid_t serverAccountUid();
// The same for a root panel with the worker `w`.
ServerAccount switchedServerAccount(const WorkerAccount& w);

// Under a root panel, before a MariaDB start: the worker account reaches the
// config, data, tmp and logs folders (else the error with the way out); the
// data folder left root's by an earlier start is handed over whole; tmp/mysql
// (socket, pid file, temporary files) is the account's own; the error log is
// the account's to write. "" or why the start can't go on.
std::string prepareMySQLAccountFiles(App& a, const ServerAccount& acc);
// The same before a Redis start: data/redis and logs/redis.log.
std::string prepareRedisAccountFiles(App& a, const ServerAccount& acc);
