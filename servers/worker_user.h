// The account that web-server workers switch to when the panel runs as root,
// so that scripts from htdocs never run with root's rights.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// A user and the name of its primary group.
struct WorkerAccount {
  std::string user;
  std::string group;
};

// The primary group's name of an account, or nothing when the account is unknown.
using AccountLookup = std::function<std::optional<std::string>(const std::string& user)>;

// The first candidate the lookup knows, else "nobody" (group "nogroup" when
// the lookup doesn't know nobody either).
WorkerAccount pickWorkerAccount(const std::vector<std::string>& candidates, const AccountLookup& lookup);
// Looks an account up in the system's user and group databases.
std::optional<std::string> systemAccountGroup(const std::string& user);
bool runningAsRoot();

// The account Apache's workers and the PHP FastCGI pools run as under root.
WorkerAccount apacheWorker();
// The account Nginx's workers run as under root.
WorkerAccount nginxWorker();
// The account's user id and its group's id; false when the system doesn't know them.
bool workerIds(const WorkerAccount& w, uid_t& uid, gid_t& gid);

// An account as the file system sees it: its user id and every group it is in.
struct AccountIds {
  unsigned uid = 0;
  std::vector<unsigned> gids;
};
std::optional<AccountIds> accountIds(const std::string& user);
// Whether the mode bits of the entry `st` give the account every right of
// `rwx` (4 read, 2 write, 1 search, as in chmod's digits).
bool accountMay(const struct stat& st, const AccountIds& who, unsigned rwx);
// The first folder on the way from / down to `path` (itself included) that
// the account may not enter (no search permission), "" when it reaches it or
// when a folder on the way can't be looked up.
std::string firstClosedFolder(const std::string& path, const AccountIds& who);

struct App;
// The two ways out when the worker account can't enter the folder `closed`:
// another root folder, or the `chmod o+x` that lets the account through.
std::string closedFolderAdvice(const std::string& closed);
// Under root: the warning's text when the web servers' worker account can't
// reach htdocs, else "".
std::string htdocsUnreachableText(const App& a);
// Under root, PHP runs as the worker account and can't write into the
// root-owned folders: its error log is handed to that account, its sessions,
// uploads and temporary files (and phpMyAdmin's) go into folders of that
// account's own in tmp/. (The mail catcher shares mail/ with the account's
// group.) Nothing happens for a normal user.
void preparePHPWrites(App& a);
// The same for a given account; links are never followed.
void preparePHPWritesFor(App& a, const WorkerAccount& w);
// The program PHP's mail() runs: the panel's executable `exe`, or under root,
// when the worker account can't reach it (a build under /root), its copy in
// the root folder's tools/ (a hard link where the file system allows), renewed
// when the executable changes. `exe` itself when the copy can't be made.
std::string sendmailProgram(const App& a, const std::string& exe);
// The command line that runs `argv` as the account `w` (the panel must be
// root), the same way the launcher switches a server's account.
std::vector<std::string> commandAsAccount(const WorkerAccount& w, const std::vector<std::string>& argv);
