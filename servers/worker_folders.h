// The root folder's tmp/ and the worker account's own folders in it.
//
// tmp/ is the panel's alone (0755): root makes fixed names there (Nginx's
// prefix, the stopped-project page, scratch files), and a name another
// account could make first would turn root's work against it. Under a root
// panel the servers that run as the worker account (PHP in Apache's workers
// and the FastCGI pools, MariaDB) write into folders of that account's own,
// made by the panel in tmp/ and never read through by root:
//   tmp/php         PHP's sessions, uploads and temporary files
//   tmp/mysql       MariaDB's socket, pid file and temporary files
//   tmp/phpmyadmin  phpMyAdmin's temporary files
//   tmp/home        the home of a site's tools run as that account (npm's
//                   and Composer's caches and settings)
// A normal user's panel keeps PHP's and MariaDB's files in tmp/ itself, and
// phpMyAdmin's in tmp/phpmyadmin.
#pragma once
#include <sys/types.h>

#include <string>

#include "servers/worker_user.h"

struct App;

// The names of tmp/'s folders that belong to the worker account under root.
bool isWorkerTmpFolder(const std::string& name);

// Under root: makes tmp/<name> a folder of the account `w` with mode `mode`,
// removing whatever else stands there (a link, a file, a folder of a third
// account) and handing over one an earlier version left root's. For a normal
// user: makes it a folder of the user's own (0755). "" or the error.
std::string prepareWorkerFolder(App& a, const std::string& name, mode_t mode);
std::string prepareWorkerFolderFor(App& a, const std::string& name, mode_t mode, const WorkerAccount& w);

// Gives logs/<name> to uid:gid, for a server that opens its log itself once
// it has left root. Only the panel's own regular file with a single name
// changes hands: a link, a FIFO or another account's file stays as it is.
void handLogFile(App& a, const std::string& name, uid_t uid, gid_t gid);

// Where PHP run by the web servers keeps sessions, uploads and temporary
// files under root (the worker's tmp/php); "" for a normal user, whose
// php.ini names tmp/ for all three. php.ini itself keeps tmp/ under root too,
// for the PHP tools the panel runs as root.
std::string webPHPTempDir(const App& a);

// Under root, once at start before anything uses tmp/: turns an open tmp/
// (1777, from an earlier version) back into root's 0755 and removes every
// entry the panel didn't make there: links, entries of other accounts, files
// with a second name, anything but a folder or a regular file; the worker's
// own folders stay. Nothing happens for a normal user.
void sweepTmpFolder(App& a);
