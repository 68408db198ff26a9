// MariaDB run from the root folder: the option files it is started with, the
// install tool's arguments for a first data folder, and the first-start and
// option-file steps of a start.
#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/layout.h"
#include "core/settings.h"
#include "servers/server_account.h"

struct App;

// config/my.ini for the root folder, layout and settings. It names no
// account to switch to: the server starts as the account it runs as.
std::string myIniText(const std::string& root, const Layout& l, const Settings& s);
// The first config/my-custom.ini, left to the user afterwards.
std::string myCustomIniText();
// The install tool's arguments; `user` is the login name to own the files
// and run the server ("" for no user argument).
std::vector<std::string> mariaInstallArgs(const std::string& dataDir, const std::string& base, const std::string& user);
// The line logged once the server answers; "user root" is MariaDB's own
// account, whatever account the server runs as.
std::string mysqlRunningText(int port, const std::string& rootPassword);

// Makes `dir` (data/mysql-files, the server's only folder for server-side
// files) when missing and leaves it a real folder with mode 0700 of the
// server's account `uid`:`gid`: one of the panel's own (a root panel's from
// an earlier start) changes hands. "" or why it can't be used.
std::string prepareServerFilesFolder(const std::string& dir, uid_t uid, gid_t gid);
// Writes my-custom.ini when missing and my.ini always; returns my.ini's path
// and "" or the write error.
std::pair<std::string, std::string> writeMyIni(App& a, const Settings& s);
// Creates the data folder with the layout's install tool.
std::string initMariaDB(App& a, const std::string& dataDir);
// The same with a given install tool, base folder, time limit and the
// account the server runs as: a switched account runs the tool itself (a
// script that changes owners of the paths it is given never runs as root)
// in a data folder made for it.
std::string initMariaDBWith(App& a, const std::string& tool, const std::string& base, const std::string& dataDir,
                            std::chrono::milliseconds limit, const ServerAccount& acc);
