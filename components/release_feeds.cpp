/*
 * Reads the PHP release index and the MariaDB major-release list, and picks one Windows download
 * from each for the php-releases and mariadb-rest recipe types. A series set in a.S() (PHPBranch,
 * MariaDBBranch) is used as given. An empty or "auto" value, or "lts" for MariaDB, keeps the
 * installed series while the feed still lists or supports it. Otherwise it picks a recommended or
 * the greatest suitable series, attaching a note when the installed series has dropped out.
 * availableBranches serves the same series lists to the "branches" route.
 */
#include "components/release_feeds.h"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>

#include "components/http_client.h"
#include "components/recipes.h"
#include "components/sources.h"
#include "core/app.h"
#include "core/json.h"
#include "core/module.h"
#include "core/outside.h"
#include "core/routes.h"
#include "core/text.h"
#include "core/versions.h"
#include "servers/launcher.h"

namespace {

// Series keys are exactly major.minor: "8.4" matches, while "8.4.1" and "8" don't.
const RE2& seriesForm() {
  static const RE2 re(R"(^\d+\.\d+$)");
  return re;
}

std::string phpSite() { return outsideHost("php"); }
std::string mariaSite() { return outsideHost("mariadb"); }

// The first layer with a non-empty PHP recommendation wins, so the user manifest outranks the
// signed cache and the embedded one.
std::string recommendedPHP() {
  for (auto& m : sourceLayers()) {
    auto it = m->recommended.find("php");
    if (it != m->recommended.end() && !it->second.empty()) return it->second;
  }
  return "";
}

std::string strField(const Json& o, const char* key) {
  const Json* v = o.is_object() ? findKey(o, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Seconds since the epoch of "2006-01-02" at 00:00 UTC; false when it doesn't parse.
bool parseDay(const std::string& s, std::time_t& out) {
  static const RE2 form(R"(^(\d{4})-(\d{2})-(\d{2})$)");
  int y, m, d;
  if (!RE2::FullMatch(s, form, &y, &m, &d) || m < 1 || m > 12 || d < 1 || d > 31) return false;
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  out = timegm(&t);
  return true;
}

}  // namespace

bool MariaBranch::supported() const {
  if (status != "Stable") return false;
  std::time_t end;
  // A series counts as unsupported from the first second after 00:00 UTC on its end date.
  if (eolDate.empty() || !parseDay(eolDate, end)) return true;
  return !(std::time(nullptr) > end);
}

bool MariaBranch::lts() const { return contains(supportType, "Long Term"); }

std::string phpReleases(const Recipe& r, PHPIndex& out) {
  std::string body;
  if (auto e = getSmall(r.url, body); !e.empty()) return e;
  Json doc;
  if (!parseJsonWhole(body, doc).empty() || !doc.is_object()) return "unexpected answer from " + phpSite();
  PHPIndex index;
  for (auto& [k, v] : doc.items()) {
    // A single non-object value rejects the whole index, while keys that aren't series are
    // skipped.
    if (!v.is_object()) return "unexpected answer from " + phpSite();
    if (RE2::FullMatch(k, seriesForm())) index[k] = v;
  }
  out = std::move(index);
  return "";
}

std::vector<std::string> sortedBranches(const PHPIndex& index) {
  std::vector<std::string> keys;
  for (auto& [k, v] : index)
    if (RE2::FullMatch(k, seriesForm())) keys.push_back(k);
  // Sorted greatest first by naturalLess, so front() is the greatest series the feed lists.
  std::sort(keys.begin(), keys.end(), [](const std::string& x, const std::string& y) { return naturalLess(y, x); });
  return keys;
}

std::string resolvePHPReleases(App& a, const Recipe& r, RecipeResult& out) {
  PHPIndex index;
  if (auto e = phpReleases(r, index); !e.empty()) return e;
  auto branches = sortedBranches(index);
  if (branches.empty()) return "no PHP versions listed";
  std::string want = a.S().PHPBranch;
  std::string choice, note;
  // Each step overrides the last: first the greatest series, then the recommended series if
  // listed, then the installed series if listed. An installed series missing from the index keeps
  // the earlier choice and adds a note.
  if (want.empty() || want == "auto") {
    choice = branches.front();
    std::string rec = recommendedPHP();
    if (!rec.empty() && index.count(rec)) choice = rec;
    std::string installed = phpVersion(a);
    if (!installed.empty()) {
      std::string series = branchOf(installed);
      if (!series.empty() && index.count(series)) choice = series;
      else if (!series.empty())
        note = "PHP " + series + " no longer gets updates. Choose PHP " + branches.front() +
               " in Settings to move to a supported version.";
    }
  } else {
    // An explicit series is checked against the index just below, and a miss lists the valid
    // series.
    choice = want;
  }
  auto entry = index.find(choice);
  if (entry == index.end())
    return "PHP " + choice + " isn't available any more. Choose one of: " + join(branches, ", ") + " (Settings)";
  // Only build keys starting "ts-" and ending "-x64" count, and the greatest by naturalLess is
  // taken.
  std::vector<std::string> builds;
  for (auto& [k, v] : entry->second.items())
    if (startsWith(k, "ts-") && endsWith(k, "-x64")) builds.push_back(k);
  if (builds.empty()) return "no Thread Safe x64 build for PHP " + choice;
  std::sort(builds.begin(), builds.end(), [](const std::string& x, const std::string& y) { return naturalLess(y, x); });
  const Json& build = entry->second[builds.front()];
  const Json* zip = build.is_object() ? findKey(build, "zip") : nullptr;
  std::string path = zip ? strField(*zip, "path") : "";
  if (path.empty()) return "unexpected answer from " + phpSite();
  // The link is base plus the zip path's last segment, so "dir/sub/file.zip" gives base +
  // "file.zip". A missing sha256 leaves the checksum empty.
  out.URL = r.base + path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  out.SHA = strField(*zip, "sha256");
  out.Version = strField(entry->second, "version");
  out.Note = note;
  return "";
}

std::string mariaBranches(const Recipe& r, std::vector<MariaBranch>& out) {
  std::string body;
  if (auto e = getSmall(r.url, body); !e.empty()) return e;
  Json doc;
  const Json* list = nullptr;
  // Missing fields become "" through strField, and one non-object entry rejects the whole list.
  if (parseJsonWhole(body, doc).empty() && doc.is_object()) list = findKey(doc, "major_releases");
  if (!list || !list->is_array() || list->empty()) return "unexpected answer from " + mariaSite();
  std::vector<MariaBranch> branches;
  for (auto& e : *list) {
    if (!e.is_object()) return "unexpected answer from " + mariaSite();
    branches.push_back({strField(e, "release_id"), strField(e, "release_status"), strField(e, "release_support_type"),
                        strField(e, "release_eol_date")});
  }
  // Greatest id first by naturalLess, with feed order kept among equal ids.
  std::stable_sort(branches.begin(), branches.end(),
                   [](const MariaBranch& x, const MariaBranch& y) { return naturalLess(y.id, x.id); });
  out = std::move(branches);
  return "";
}

std::string resolveMariaREST(App& a, const Recipe& r, RecipeResult& out) {
  std::string want = a.S().MariaDBBranch;
  std::string choice, note;
  // The branch list is fetched only for automatic choices. An explicit series skips it and is
  // checked only for major.minor form below.
  if (want.empty() || want == "auto" || want == "lts") {
    std::vector<MariaBranch> list;
    if (auto e = mariaBranches(r, list); !e.empty()) return e;
    Module* mysql = a.module("mysql");
    std::string installed = mysql ? branchOf(mysql->version()) : "";
    if (!installed.empty()) {
      // An installed series is kept only while supported. If it is listed but unsupported, a note
      // is set and the first supported long-term series in the list is taken. An installed series
      // absent from the list gets no note.
      for (auto& b : list) {
        if (b.id != installed) continue;
        if (b.supported()) choice = b.id;
        else note = "MariaDB " + installed + " no longer gets updates. Choose a newer version in Settings.";
      }
    }
    if (choice.empty()) {
      for (auto& b : list)
        if (b.supported() && b.lts()) {
          choice = b.id;
          break;
        }
      if (choice.empty()) return "no supported MariaDB version found";
    }
  } else {
    choice = want;
  }
  // Every choice must be major.minor before it enters the request path, as in r.url + "11.4" +
  // "/latest/".
  if (!RE2::FullMatch(choice, seriesForm())) return "invalid MariaDB version " + quote(choice);
  std::string body;
  if (auto e = getSmall(r.url + choice + "/latest/", body); !e.empty()) return e;
  Json doc;
  if (!parseJsonWhole(body, doc).empty() || !doc.is_object()) return "unexpected answer from " + mariaSite();
  const Json* releases = findKey(doc, "releases");
  if (releases && releases->is_object()) {
    for (auto& [version, rel] : releases->items()) {
      const Json* files = rel.is_object() ? findKey(rel, "files") : nullptr;
      if (!files || !files->is_array()) continue;
      for (auto& f : *files) {
        std::string name = strField(f, "file_name");
        // Takes the first non-debug file ending "-winx64.zip", in the order the releases and their
        // files appear.
        if (!endsWith(name, "-winx64.zip") || contains(name, "debug")) continue;
        std::string link = strField(f, "file_download_url");
        if (auto at = link.find("http://"); at != std::string::npos) link.replace(at, 7, "https://");
        const Json* sum = findKey(f, "checksum");
        out.URL = link;
        out.SHA = sum ? strField(*sum, "sha256sum") : "";
        out.Version = version;
        out.Note = note;
        return "";
      }
    }
  }
  return "no Windows zip found for MariaDB " + choice;
}

Json availableBranches() {
  Json answer = {{"php", Json::array()}, {"mariadb", Json::array()}};
  // Only Windows recipes are consulted, whatever this build's system. A failing feed moves on to
  // the next recipe of its type, and if none answers, the list stays an empty array.
  for (auto& r : recipesForOS("php", "windows")) {
    if (r.type != "php-releases") continue;
    PHPIndex index;
    if (!phpReleases(r, index).empty()) continue;
    auto b = sortedBranches(index);
    // A feed that answers but lists no series gives null instead of an array.
    answer["php"] = b.empty() ? Json(nullptr) : Json(b);
    break;
  }
  for (auto& r : recipesForOS("mariadb", "windows")) {
    if (r.type != "mariadb-rest") continue;
    std::vector<MariaBranch> list;
    if (!mariaBranches(r, list).empty()) continue;
    Json out = Json::array();
    for (auto& b : list)
      if (b.supported()) out.push_back({{"id", b.id}, {"lts", b.lts()}, {"eol", b.eolDate}});
    answer["mariadb"] = out.empty() ? Json(nullptr) : out;
    break;
  }
  return answer;
}

namespace {
// Registered during static initialisation, and each request fetches both feeds afresh.
RouteRegistrar branchesRoute("branches", true, [](App&, const Request&, const std::vector<std::string>&) {
  return ApiResult::ok(availableBranches());
});
}  // namespace
