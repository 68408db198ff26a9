#include "servers/servers.h"

#include "core/files.h"
#include "core/layout.h"
#include "servers/module.h"

std::pair<int, int> nginxPorts(const Settings& s) {
  Settings d;
  return {int(s.NginxPort ? s.NginxPort : d.NginxPort), int(s.NginxHTTPSPort ? s.NginxHTTPSPort : d.NginxHTTPSPort)};
}

int redisPort(const Settings& s) { return int(s.RedisPort ? s.RedisPort : Settings{}.RedisPort); }
int pgPort(const Settings& s) { return int(s.PGPort ? s.PGPort : Settings{}.PGPort); }

std::string pgTool(const std::string& name) {
  std::string dir = pgBinDir();
  return dir.empty() ? "" : joinPath(dir, name);
}

void attachServerHooks(std::vector<std::shared_ptr<Module>>& mods) {
  // Each server's own start and stop come with its configuration code; until a
  // server has one, its start reports that plainly.
  for (auto& m : mods) {
    std::string name = m->Name;
    m->start = [name](Module&) { return name + " can't be started by this panel yet."; };
  }
}
