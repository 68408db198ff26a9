// The per-server pieces the module table needs: ports that fall back to their
// defaults, program paths, and the start and stop hooks of each server. Each
// server's hooks live in a file of their own (apache, nginx, mysql, redis, postgres).
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"

struct App;
struct Module;

int redisPort(const Settings& s);
// Redis's server and client programs, in that order; neither is tested for existence.
std::pair<std::string, std::string> redisExe();
int pgPort(const Settings& s);
// The newest PostgreSQL bin folder.
std::string pgBin();
// A PostgreSQL program ("postgres", "initdb", "pg_ctl", ...) in the newest bin folder.
std::string pgTool(const std::string& name);
// The installed PostgreSQL's major version ("15"), "" when it can't be read.
std::string pgMajor(const App& a);
// The data folder of that major version: <root>/data/postgres/<major>.
std::string pgData(const App& a);
// Fills in each module's start and stop hooks.
void attachServerHooks(std::vector<std::shared_ptr<Module>>& mods);

// Start hooks return "" or the error; stop hooks make a clean shutdown attempt.
std::string apacheStart(Module& m);
void apacheStop(Module& m);  // App.webServerStopped("apache")
std::string nginxStart(Module& m);
void nginxStop(Module& m);
std::string mysqlStart(Module& m);
void mysqlStop(Module& m);
std::string redisStart(Module& m);
void redisStop(Module& m);
std::string pgStart(Module& m);
void pgStop(Module& m);

// Rewrites, tests and reloads the configuration of a running Nginx, saying why.
void reloadNginx(App& a, const std::string& reason);
