/*
 * Picks the panel's root folder from WENDLOR_ROOT, the executable's folder or the home folder.
 * rootDir gathers the real inputs for rootDirFrom, and sendmailRoot and rootFolderRefusal build on
 * its result.
 */
#include "core/root.h"

#include <unistd.h>

#include <cstdlib>

#include "core/files.h"
#include "core/own_folders.h"

std::string rootDirFrom(const std::string& envRoot, const std::string& exePath, const std::string& home) {
  if (!envRoot.empty()) return absPath(envRoot);
  if (!exePath.empty()) {
    std::string exe = absPath(exePath);
    // Symlinks are followed, so an executable reached through a link finds the wendlor.json beside
    // its real file; when realPath gives "" the absolute path is kept.
    std::string resolved = realPath(exe);
    if (!resolved.empty()) exe = resolved;
    std::string dir = dirName(exe);
    if (fileExists(joinPath(dir, "wendlor.json"))) return dir;
  }
  return joinPath(home.empty() ? "/tmp" : home, "Wendlor");
}

std::string rootDir() {
  const char* env = getenv("WENDLOR_ROOT");
  return rootDirFrom(env ? env : "", selfExe(), homeDir());
}

bool sendmailRoot(const std::vector<std::string>& all, std::string& root) {
  size_t at = all.size();
  for (size_t i = 0; i < all.size(); i++)
    if (all[i] == "--sendmail") {
      at = i;
      break;
    }
  if (at == all.size()) return false;
  root = rootDir();
  // Only arguments after --sendmail count, and the last --root wins. A --root at the very end,
  // with no value after it, is ignored.
  for (size_t i = at + 1; i + 1 < all.size(); i++)
    if (all[i] == "--root") root = all[i + 1];
  return true;
}

std::string rootFolderRefusal(const std::string& root) {
  if (geteuid() != 0) return "";
  std::string why = makeRootOnlyPath(root);
  if (why.empty()) return "";
  return "Wendlor Panel runs as root here, so no other account may change its root folder " + root + ", but " + why +
         ". Use a root folder of root's: start the panel with WENDLOR_ROOT set, for example to /srv/wendlor.";
}
