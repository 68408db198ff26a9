// The stored facts about site folders: config/sites.json, one entry per folder name.
#include <mutex>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "sites/sites.h"

namespace {

// One lock for the whole file, so two writers never lose each other's entry.
std::mutex& metaMu() {
  static std::mutex mu;
  return mu;
}

std::string metaPath(const App& a) { return a.path("config/sites.json"); }

std::map<std::string, SiteMeta> readMetaFile(const App& a) {
  std::map<std::string, SiteMeta> out;
  std::string text;
  Json j;
  if (!readFile(metaPath(a), text) || !parseJsonWhole(text, j).empty() || !j.is_object()) return out;
  for (auto& [name, v] : j.items()) {
    // An entry that isn't a well-formed record is dropped; the others still count.
    if (!v.is_object()) continue;
    SiteMeta m;
    FieldReader r(v);
    r.str("db", m.DB);
    r.str("kind", m.Kind);
    r.str("created", m.Created);
    if (r.err.empty()) out[name] = m;
  }
  return out;
}

Json metaRecord(const SiteMeta& m) {
  Json o = Json::object();
  if (!m.DB.empty()) o["db"] = m.DB;
  if (!m.Kind.empty()) o["kind"] = m.Kind;
  if (!m.Created.empty()) o["created"] = m.Created;
  return o;
}

}  // namespace

std::map<std::string, SiteMeta> loadMeta(const App& a) {
  std::lock_guard<std::mutex> l(metaMu());
  return readMetaFile(a);
}

void setMeta(const App& a, const std::string& name, const SiteMeta& meta) {
  std::lock_guard<std::mutex> l(metaMu());
  auto all = readMetaFile(a);
  if (meta.empty()) all.erase(name);
  else all[name] = meta;
  Json file = Json::object();
  for (auto& [n, m] : all) file[n] = metaRecord(m);  // std::map: ascending byte order
  mkdirAll(a.path("config"), 0755);
  writeFileAtomic(metaPath(a), encodeJsonFile(file), 0644);
}
