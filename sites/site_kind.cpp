// What a site folder holds: its kind and the folder a web server serves.
#include <sys/stat.h>

#include "core/files.h"
#include "core/inside_folder.h"
#include "core/json.h"
#include "sites/host_facts.h"
#include "sites/sites.h"

namespace {

// Under root the sites belong to the worker account, which any local account
// can act as (through the PHP FastCGI port): what root reads there for itself
// it reaches without following a link, and never outside the site, so a link
// the worker plants (to a root-only file or folder) reads as missing. The site
// folder itself may be a link: it stands in htdocs/, which only root can
// change, so where it leads is root's own choice. A user's panel reads the
// user's own files, links and all.
bool staysInside() { return hostFacts().asRoot(); }

std::map<std::string, std::string> stringMembers(const Json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (auto& [k, v] : it->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

}  // namespace

bool projectHas(const std::string& dir, const std::string& rel) {
  struct stat st{};
  if (staysInside()) return lstatInside(dir, rel, st) && !S_ISLNK(st.st_mode);
  return stat(joinPath(dir, rel).c_str(), &st) == 0;
}

bool projectHasFile(const std::string& dir, const std::string& rel) {
  struct stat st{};
  if (staysInside()) return lstatInside(dir, rel, st) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
  return fileExists(joinPath(dir, rel));
}

bool projectHasFolder(const std::string& dir, const std::string& rel) {
  struct stat st{};
  if (staysInside()) return lstatInside(dir, rel, st) && S_ISDIR(st.st_mode);
  return dirExists(joinPath(dir, rel));
}

bool readProjectFile(const std::string& dir, const std::string& rel, std::string& out) {
  if (staysInside()) return readForeignFileInside(dir, rel, kProjectFileBytes, out);
  // A project may hold links to files elsewhere (a shared package.json, say).
  return readForeignFile(joinPath(dir, rel), kProjectFileBytes, FileLinks::follow, out);
}

PackageJSON readPackageJSON(const std::string& dir) {
  PackageJSON p;
  std::string text;
  Json j;
  if (!readProjectFile(dir, "package.json", text) || !parseJsonWhole(text, j).empty() || !j.is_object())
    return p;
  p.scripts = stringMembers(j, "scripts");
  p.dependencies = stringMembers(j, "dependencies");
  p.devDependencies = stringMembers(j, "devDependencies");
  return p;
}

std::string jsKind(const std::string& dir) {
  // The first row whose dependency the project has decides.
  static const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"next"}, "next"},
      {{"nuxt"}, "nuxt"},
      {{"@sveltejs/kit", "svelte"}, "svelte"},
      {{"react", "react-scripts"}, "react"},
      {{"vue", "@vue/cli-service"}, "vue"},
      {{"vite"}, "vite"},
  };
  PackageJSON p = readPackageJSON(dir);
  for (auto& [deps, kind] : rows)
    for (auto& d : deps)
      if (p.has(d)) return kind;
  return "node";
}

bool isJSKind(const std::string& kind) {
  return kind == "next" || kind == "nuxt" || kind == "svelte" || kind == "react" || kind == "vue" ||
         kind == "vite" || kind == "node";
}

std::string builtDir(const std::string& dir) {
  for (const char* name : {"dist", "build", "out"})
    if (projectHasFile(dir, std::string(name) + "/index.html")) return joinPath(dir, name);
  return "";
}

KindInfo detectKind(const std::string& dir) {
  auto at = [&dir](const char* rel) { return joinPath(dir, rel); };
  if (projectHas(dir, "wp-config.php") || projectHas(dir, "wp-load.php")) return {"wordpress", dir};
  if (projectHas(dir, "artisan") && projectHas(dir, "public/index.php")) return {"laravel", at("public")};
  if (projectHas(dir, "bin/console") && projectHas(dir, "public/index.php")) return {"symfony", at("public")};
  bool composer = projectHas(dir, "composer.json"), index = projectHas(dir, "index.php");
  if (composer && !index && projectHas(dir, "public/index.php")) return {"php", at("public")};
  if (composer && !index && projectHas(dir, "web/index.php")) return {"php", at("web")};
  if (composer && projectHas(dir, "webroot/index.php")) return {"php", at("webroot")};
  if (index) return {"php", dir};
  if (projectHas(dir, "package.json")) {
    std::string kind = jsKind(dir);
    bool servesBuild = kind == "react" || kind == "vue" || kind == "vite" || kind == "svelte";
    std::string built = servesBuild ? builtDir(dir) : "";
    return {kind, built.empty() ? dir : built};
  }
  if (projectHas(dir, "index.html") || projectHas(dir, "index.htm")) return {"static", dir};
  return {"empty", dir};
}
