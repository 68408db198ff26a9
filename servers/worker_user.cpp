#include "servers/worker_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

WorkerAccount pickWorkerAccount(const std::vector<std::string>& candidates, const AccountLookup& lookup) {
  for (auto& name : candidates)
    if (auto group = lookup(name)) return {name, *group};
  auto group = lookup("nobody");
  return {"nobody", group ? *group : "nogroup"};
}

std::optional<std::string> systemAccountGroup(const std::string& user) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
  group gr{};
  group* g = nullptr;
  char gbuf[4096];
  if (getgrgid_r(pw.pw_gid, &gr, gbuf, sizeof gbuf, &g) != 0 || !g) return std::to_string(pw.pw_gid);
  return std::string(g->gr_name);
}

bool runningAsRoot() { return geteuid() == 0; }
