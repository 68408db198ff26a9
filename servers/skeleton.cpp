#include "servers/skeleton.h"

#include "core/app.h"
#include "core/embedded.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "servers/worker_user.h"

namespace {

// Under root every folder the servers use is checked: a real folder of
// root's, never a link or another account's. tmp/ holds nothing to keep, so
// whatever stands in its place goes; the others hold the user's things, so
// the start stops and names them.
std::string ensureStandardFolder(App& a, const std::string& name) {
  std::string dir = a.path(name);
  if (!runningAsRoot()) return mkdirAll(dir, 0755);
  std::string err = ensureOwnFolder(dir, 0755, name == "tmp" ? Misplaced::remove : Misplaced::refuse);
  if (err.empty()) return "";
  return err + ". A panel run as root uses only folders of root's in its root folder.";
}

}  // namespace

std::string ensureSkeleton(App& a) {
  std::string err;
  for (const char* d : {"logs", "tmp", "config", "downloads", "data"}) {
    std::string e = ensureStandardFolder(a, d);
    if (err.empty()) err = e;
  }
  std::string htdocs = a.path("htdocs");
  if (dirExists(htdocs)) return err;
  for (auto& [rel, bytes] : embeddedSkeleton()) {
    std::string target = joinPath(htdocs, rel);
    mkdirAll(dirName(target), 0755);
    writeFilePlain(target, std::string(bytes), 0644);
  }
  a.log("panel", "info", "Created htdocs with a welcome page. Put your websites in " + htdocs + ".");
  return err;
}
