// A new site's folder under a root panel: handed to the account PHP runs as
// once root has filled it, and the folder a project generator runs in as
// that account.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/text.h"
#include "sites/newsite.h"

std::string handOverSite(const std::string& dir, const SiteAccount& to) {
  if (to.isPanel()) return "";
  if (std::string err = chownTreeNoFollow(dir, to.uid, to.gid); !err.empty()) return err;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "open " + dir + ": " + errnoText(errno);
  std::string err;
  if (fchmod(fd, 0755) != 0) err = "chmod " + dir + ": " + errnoText(errno);
  close(fd);
  return err;
}

GeneratorFolder::~GeneratorFolder() {
  if (!path.empty()) removeTreeNoFollow(path);
}

std::string GeneratorFolder::make(App& a, const std::string& name, const std::string& site, const SiteAccount& to) {
  std::string tmp = a.path("tmp");
  if (std::string err = ensureOwnFolder(tmp, 0755, Misplaced::remove); !err.empty()) return err;
  // A fresh name: nothing another account made first is ever used.
  std::string made;
  for (int attempt = 0; attempt < 8 && made.empty(); attempt++) {
    std::string candidate = joinPath(tmp, "newsite-" + newToken().substr(0, 16));
    if (mkdir(candidate.c_str(), 0700) == 0) made = candidate;
    else if (errno != EEXIST) return "mkdir " + candidate + ": " + errnoText(errno);
  }
  if (made.empty()) return "mkdir " + joinPath(tmp, "newsite-…") + ": " + errnoText(EEXIST);
  path = made;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + errnoText(errno);
  // The link goes in while the folder is still root's alone; the account gets the folder after.
  std::string err;
  if (symlinkat(site.c_str(), fd, name.c_str()) != 0) err = "link " + joinPath(path, name) + ": " + errnoText(errno);
  else if (fchown(fd, to.uid, to.gid) != 0) err = "chown " + path + ": " + errnoText(errno);
  close(fd);
  return err;
}
