#include "servers/worker_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app.h"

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

WorkerAccount apacheWorker() { return pickWorkerAccount({"www-data", "_www", "apache", "http"}, systemAccountGroup); }

void preparePHPWrites(App& a) {
  if (runningAsRoot()) preparePHPWritesFor(a, apacheWorker());
}

void preparePHPWritesFor(App& a, const WorkerAccount& w) {
  struct passwd* pw = getpwnam(w.user.c_str());
  struct group* gr = getgrnam(w.group.c_str());
  if (!pw || !gr) return;
  struct stat st{};
  int fd = open(a.path("logs/php_error.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // An error log PHP can't write only loses PHP's messages.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)!fchown(fd, pw->pw_uid, gr->gr_gid);
    close(fd);
  }
  // Sticky and open to all, as /tmp is: the worker can't remove or replace
  // the files Apache (as root) keeps there, and the kernel won't let root
  // follow a link the worker planted.
  fd = open(a.path("tmp").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 01777) (void)!fchmod(fd, 01777);
    close(fd);
  }
}
