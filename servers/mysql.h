// MariaDB run from the root folder: the option files it is started with, the
// install tool's arguments for a first data folder, and the first-start and
// option-file steps of a start.
#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/layout.h"
#include "core/settings.h"

struct App;

// config/my.ini for the root folder, layout and settings; `asRoot` adds the
// line that lets the server run as root.
std::string myIniText(const std::string& root, const Layout& l, const Settings& s, bool asRoot);
// The first config/my-custom.ini, left to the user afterwards.
std::string myCustomIniText();
// The install tool's arguments; `user` is the login name to own the files
// ("" for no user argument); root gets "--user=root".
std::vector<std::string> mariaInstallArgs(const std::string& dataDir, const std::string& base, bool asRoot,
                                          const std::string& user);
// The line logged once the server answers.
std::string mysqlRunningText(int port, const std::string& rootPassword);

// Makes `dir` (data/mysql-files, the server's only folder for server-side
// files) when missing and leaves it a real folder of this account with mode
// 0700: the server runs as this account. "" or why it can't be used.
std::string prepareServerFilesFolder(const std::string& dir);
// Writes my-custom.ini when missing and my.ini always; returns my.ini's path
// and "" or the write error.
std::pair<std::string, std::string> writeMyIni(App& a, const Settings& s);
// Creates the data folder with the layout's install tool.
std::string initMariaDB(App& a, const std::string& dataDir);
// The same with a given install tool, base folder and time limit.
std::string initMariaDBWith(App& a, const std::string& tool, const std::string& base, const std::string& dataDir,
                            std::chrono::milliseconds limit);
