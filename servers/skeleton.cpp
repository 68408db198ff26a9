#include "servers/skeleton.h"

#include "core/app.h"
#include "core/embedded.h"
#include "core/files.h"

void ensureSkeleton(App& a) {
  for (const char* d : {"logs", "tmp", "config", "downloads", "data"}) mkdirAll(a.path(d), 0755);
  std::string htdocs = a.path("htdocs");
  if (dirExists(htdocs)) return;
  for (auto& [rel, bytes] : embeddedSkeleton()) {
    std::string target = joinPath(htdocs, rel);
    mkdirAll(dirName(target), 0755);
    writeFilePlain(target, std::string(bytes), 0644);
  }
  a.log("panel", "info", "Created htdocs with a welcome page. Put your websites in " + htdocs + ".");
}
