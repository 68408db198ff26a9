/*
 * Caches one version list per component for kFreshSeconds (900 s) in a process-wide map, and
 * resolves a requested version to its option. versions serves a fresh cached list, or fetches
 * through listVersions without holding cacheMu and stores the result. pickVersion tries the cached
 * list first, then a forced fetch. The versions route exposes the list as JSON.
 */
#include "components/version_lists.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "components/component.h"
#include "components/version_feeds.h"
#include "core/app.h"
#include "core/json.h"
#include "core/routes.h"
#include "core/text.h"
#include "core/versions.h"

namespace {

constexpr long long kFreshSeconds = 900;

// The version-list cache and its lock; never held during a fetch.
std::mutex cacheMu;
std::map<std::string, VersionList> cache;

// steady_clock, so changes to the wall clock neither age nor renew cache entries.
long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Component* catalogueEntry(App& a, const std::string& id) { return findComponent(a, id); }

}  // namespace

// The patch number never matters, e.g. ('18.0.5', 18, 0) is true, '17.9.9' is false, and '18' is
// false because it lacks three numbers.
bool atLeast(const std::string& v, int major, int minor) {
  static const RE2 three(R"(^(\d+)\.(\d+)\.(\d+)$)");
  long long x, y, z;
  if (!RE2::FullMatch(v, three, &x, &y, &z)) return false;
  return x > major || (x == major && y >= minor);
}

void newestFirst(std::vector<VersionOpt>& opts) {
  // The arguments are swapped so higher versions sort first. stable_sort keeps equal versions in
  // their input order.
  std::stable_sort(opts.begin(), opts.end(), [](const VersionOpt& i, const VersionOpt& j) { return naturalLess(j.v, i.v); });
}

void capGroups(std::vector<VersionOpt>& opts) {
  std::map<std::string, int> seen;
  std::vector<VersionOpt> kept;
  for (auto& o : opts)
    if (seen[o.group]++ < 25) kept.push_back(o);
  opts = std::move(kept);
}

std::string listVersions(App& a, const std::string& id, VersionList& out) {
  Component* c = catalogueEntry(a, id);
  // System components get an empty list with a note naming the package source.
  if (c && c->system) {
    std::string manager = a.layout().Manager;
    std::string source = manager == "brew" ? "Homebrew" : "your system's packages";
    out = VersionList{};
    out.note = "The version comes from " + source + ".";
    return "";
  }
  if (id == "nodejs") return nodeVersions(a, out);
  if (id == "phpmyadmin") return pmaVersions(a, out);
  if (id == "composer") return composerVersions(a, out);
  // Other components get an empty list with no note.
  out = VersionList{};
  return "";
}

std::string versions(App& a, const std::string& id, bool refresh, VersionList& out) {
  {
    std::lock_guard<std::mutex> l(cacheMu);
    auto it = cache.find(id);
    // Fresh means fetched less than 900 seconds ago; refresh bypasses the cache.
    if (it != cache.end() && !refresh && nowSeconds() - it->second.at < kFreshSeconds) {
      out = it->second;
      return "";
    }
  }
  VersionList fresh;
  // A failed fetch is not cached and leaves out unchanged. Two concurrent misses may both fetch,
  // and the later store wins.
  if (auto e = listVersions(a, id, fresh); !e.empty()) return e;
  fresh.at = nowSeconds();
  std::lock_guard<std::mutex> l(cacheMu);
  cache[id] = fresh;
  out = std::move(fresh);
  return "";
}

std::string pickVersion(App& a, const std::string& id, const std::string& v, VersionOpt& out) {
  // Accepts at most 31 characters, starting with a digit, using only letters, digits, '.', '+' and
  // '-'.
  static const RE2 form(R"(^[0-9][0-9A-Za-z.+-]{0,30}$)");
  if (!RE2::FullMatch(v, form)) return "invalid version " + quote(v);
  // The second pass forces a fetch, so a version published since the list was cached is still
  // found.
  for (bool refresh : {false, true}) {
    VersionList l;
    if (auto e = versions(a, id, refresh, l); !e.empty()) return e;
    for (auto& o : l.versions)
      if (o.v == v) {
        out = o;
        return "";
      }
  }
  return "version " + v + " isn't offered any more — reopen Components to see the current list";
}

Json versionListJson(const VersionList& l) {
  Json list = Json::array();
  for (auto& o : l.versions) {
    Json j = {{"v", o.v}, {"label", o.label}, {"group", o.group}};
    if (o.rec) j["rec"] = true;
    list.push_back(std::move(j));
  }
  Json out = {{"versions", std::move(list)}};
  if (!l.note.empty()) out["note"] = l.note;
  return out;
}

void clearVersionCacheForTest() {
  std::lock_guard<std::mutex> l(cacheMu);
  cache.clear();
}

void ageVersionCacheForTest(long long seconds) {
  std::lock_guard<std::mutex> l(cacheMu);
  for (auto& [id, list] : cache) list.at -= seconds;
}

namespace {
// Expects exactly versions/<id>. refresh=1 forces a fetch, and only the first refresh parameter
// counts.
RouteRegistrar versionsRoute("versions", true, [](App& a, const Request& r, const std::vector<std::string>& parts) {
  if (parts.size() != 2) return ApiResult::fail("bad request");
  if (!catalogueEntry(a, parts[1])) return ApiResult::fail("unknown component");
  VersionList l;
  std::string refresh;
  for (auto& [k, v] : r.params)
    if (k == "refresh") {
      refresh = v;
      break;
    }
  if (auto e = versions(a, parts[1], refresh == "1", l); !e.empty()) return ApiResult::fail(e);
  return ApiResult::ok(versionListJson(l));
});
}  // namespace
