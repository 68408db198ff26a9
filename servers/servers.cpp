/*
 * Resolves server ports and PostgreSQL program paths, and binds each module's start and stop hooks
 * by its ID.
 */
#include "servers/servers.h"

#include "core/files.h"
#include "core/layout.h"
#include "servers/module.h"

// A port of 0 means unset and falls back to the default of a fresh Settings.
int redisPort(const Settings& s) { return int(s.RedisPort ? s.RedisPort : Settings{}.RedisPort); }
int pgPort(const Settings& s) { return int(s.PGPort ? s.PGPort : Settings{}.PGPort); }

std::string pgTool(const std::string& name) {
  std::string dir = pgBinDir();
  return dir.empty() ? "" : joinPath(dir, name);
}

// Modules with any other ID keep whatever hooks they had.
void attachServerHooks(std::vector<std::shared_ptr<Module>>& mods) {
  for (auto& m : mods) {
    if (m->ID == "apache") {
      m->start = apacheStart;
      m->stop = apacheStop;
    } else if (m->ID == "nginx") {
      m->start = nginxStart;
      m->stop = nginxStop;
    } else if (m->ID == "mysql") {
      m->start = mysqlStart;
      m->stop = mysqlStop;
    } else if (m->ID == "redis") {
      m->start = redisStart;
      m->stop = redisStop;
    } else if (m->ID == "postgres") {
      m->start = pgStart;
      m->stop = pgStop;
    }
  }
}
