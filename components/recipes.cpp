/*
 * Turns manifest recipes into one concrete download, by recipe type: scraping a page with a regex,
 * expanding a fixed link, reading a version from a JSON answer, or picking a GitHub release asset,
 * with the PHP and MariaDB types handed to the feed resolvers. runRecipe dispatches on the type.
 * resolveLatest walks the recipes for this system in manifest order, keeps the first that yields a
 * link, and reads a version from that link when the recipe gave none.
 */
#include "components/recipes.h"

#include <re2/re2.h>

#include <algorithm>

#include "components/http_client.h"
#include "components/release_feeds.h"
#include "components/sources.h"
#include "core/json.h"
#include "core/outside.h"
#include "core/text.h"
#include "core/versions.h"

namespace {

// Keys are group numbers as text, with "0" for the whole match, so templates write "{1}". A group
// that took no part in the match gives "" rather than reading a null piece.
Placeholders groupsOf(const std::vector<re2::StringPiece>& m) {
  Placeholders g;
  for (size_t i = 0; i < m.size(); i++) g[std::to_string(i)] = m[i].data() ? std::string(m[i]) : "";
  return g;
}

std::string runScrape(const Recipe& r, RecipeResult& out) {
  std::string page;
  if (auto e = getSmall(r.url, page); !e.empty()) return e;
  RE2 re(r.pattern, RE2::Quiet);
  if (!re.ok()) return "error parsing regexp: " + re.error();
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<Placeholders> matches;
  std::vector<re2::StringPiece> m(n);
  size_t pos = 0;
  while (pos <= page.size() && re.Match(page, pos, page.size(), RE2::UNANCHORED, m.data(), n)) {
    matches.push_back(groupsOf(m));
    size_t end = size_t(m[0].data() - page.data()) + m[0].size();
    // An empty match would be found again at the same place forever, so the search steps one byte
    // past it. The pos <= size test still lets an empty match at the very end be seen once.
    pos = m[0].empty() ? end + 1 : end;
  }
  if (matches.empty()) return "download link not found on " + r.url;
  // With a version template, matches are ordered greatest first by naturalLess on their expanded
  // versions, and stable_sort keeps page order among equal versions. Without a template, the first
  // match on the page wins.
  if (!r.version.empty()) {
    std::stable_sort(matches.begin(), matches.end(), [&](const Placeholders& x, const Placeholders& y) {
      return naturalLess(expand(r.version, y), expand(r.version, x));
    });
  }
  const Placeholders& g = matches.front();
  std::string link = expand(r.templ, g);
  // An empty template expands to "", so the whole match becomes the link. A root-relative
  // "/dl/a.zip" then becomes base + "/dl/a.zip".
  if (link.empty()) link = g.at("0");
  if (startsWith(link, "/")) link = r.base + link;
  out.URL = link;
  out.Version = expand(r.version, g);
  out.SHA = shaFrom(r.sha, link);
  return "";
}

std::string runStatic(const Recipe& r, RecipeResult& out) {
  out.URL = expand(r.url, {{"os", recipeOS()}, {"arch", recipeArch()}});
  out.SHA = shaFrom(r.sha, out.URL);
  out.Version = r.version;
  return "";
}

std::string runJSONVersion(const Recipe& r, RecipeResult& out) {
  std::string body;
  if (auto e = getSmall(r.url, body); !e.empty()) return e;
  Json doc;
  if (!parseJsonWhole(body, doc).empty()) return "unexpected answer from " + r.url;
  const Json* v = jsonPath(doc, r.field);
  std::string version = v && v->is_string() ? v->get<std::string>() : "";
  // The version must be 1 to 40 word characters, dots, pluses or hyphens. A missing field, a
  // non-string field or any other value gives the "no version" error.
  static const RE2 form(R"(^[\w.+-]{1,40}$)");
  if (!RE2::FullMatch(version, form)) return "no version found at " + r.url;
  out.URL = expand(r.templ, {{"os", recipeOS()}, {"arch", recipeArch()}, {"v", version}});
  out.SHA = shaFrom(r.sha, out.URL);
  out.Version = version;
  return "";
}

std::string runGitHubRelease(const Recipe& r, RecipeResult& out) {
  std::string body;
  if (auto e = getSmall(outsideURL("github") + "/repos/" + r.repo + "/releases/latest", body); !e.empty()) return e;
  Json doc;
  const Json* tag = nullptr;
  if (parseJsonWhole(body, doc).empty() && doc.is_object()) tag = findKey(doc, "tag_name");
  if (!tag || !tag->is_string() || tag->get<std::string>().empty()) return "unexpected answer from GitHub";
  std::string v = tag->get<std::string>();
  // Tag "v1.4.2" gives {v} = "v1.4.2" and {vnum} = "1.4.2". The asset name must equal the expanded
  // pattern exactly, and no checksum is set.
  std::string vnum = startsWith(v, "v") ? v.substr(1) : v;
  std::string want = expand(r.asset, {{"os", recipeOS()}, {"arch", recipeArch()}, {"v", v}, {"vnum", vnum}});
  const Json* assets = findKey(doc, "assets");
  if (assets && assets->is_array()) {
    for (auto& as : *assets) {
      if (!as.is_object()) continue;
      const Json* name = findKey(as, "name");
      const Json* link = findKey(as, "browser_download_url");
      if (name && name->is_string() && name->get<std::string>() == want) {
        out.URL = link && link->is_string() ? link->get<std::string>() : "";
        out.Version = vnum;
        return "";
      }
    }
  }
  return want + " isn't in the latest " + r.repo + " release";
}

}  // namespace

// Each key is replaced everywhere, in map order. For example, "{v}-{arch}.zip" with arch "amd64"
// and v "2.1" gives "2.1-amd64.zip".
std::string expand(const std::string& text, const Placeholders& values) {
  std::string s = text;
  for (auto& [k, v] : values) s = replaceAll(s, "{" + k + "}", v);
  return s;
}

const char* recipeOS() { return "linux"; }

const char* recipeArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

// Objects step by key and arrays by an index that is non-negative and inside the size. For
// example, "data.0.version" on {"data":[{"version":"1.2"}]} reaches "1.2". A scalar met before the
// path ends gives nullptr.
const Json* jsonPath(const Json& v, const std::string& path) {
  const Json* cur = &v;
  for (auto& part : split(path, ".")) {
    if (cur->is_object()) {
      auto it = cur->find(part);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      long long i;
      if (!parseInt64(part, i) || i < 0 || size_t(i) >= cur->size()) return nullptr;
      cur = &(*cur)[size_t(i)];
    } else {
      return nullptr;
    }
  }
  return cur;
}

std::string shaFrom(const std::string& source, const std::string& url) {
  if (source.empty()) return "";
  if (startsWith(source, "sums:")) {
    std::string list;
    if (!getSmall(source.substr(5), list).empty()) return "";
    std::string file = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
    for (auto& line : split(list, "\n")) {
      auto f = fields(line);
      if (f.size() != 2) continue;
      std::string name = startsWith(f[1], "*") ? f[1].substr(1) : f[1];
      if (name == file && f[0].size() == 64) return f[0];
    }
    return "";
  }
  // For example, "{url}.sha256" fetches a sidecar beside the download and accepts a 64- or
  // 40-character first field. Text not starting with "http" is returned as the digest itself.
  std::string s = expand(source, {{"url", url}});
  if (startsWith(s, "http")) {
    std::string body;
    if (!getSmall(s, body).empty()) return "";
    auto f = fields(body);
    return !f.empty() && (f[0].size() == 64 || f[0].size() == 40) ? f[0] : "";
  }
  return s;
}

std::string runRecipe(App& a, const Recipe& r, RecipeResult& out) {
  // Cleared first so no field of an earlier result survives a recipe that sets only some fields.
  out = RecipeResult{};
  if (r.type == "scrape") return runScrape(r, out);
  if (r.type == "static") return runStatic(r, out);
  if (r.type == "json-version") return runJSONVersion(r, out);
  if (r.type == "github-release") return runGitHubRelease(r, out);
  if (r.type == "php-releases") return resolvePHPReleases(a, r, out);
  if (r.type == "mariadb-rest") return resolveMariaREST(a, r, out);
  return "unknown recipe type " + quote(r.type) + " (update Wendlor Panel)";
}

namespace {

// A link without its scheme and host: a mirror on an address such as
// 10.0.0.5 names no version there.
std::string linkPath(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t path = url.find('/', scheme + 3);
  return path == std::string::npos ? "" : url.substr(path);
}

}  // namespace

std::string resolveLatest(App& a, const std::string& name, RecipeResult& out) {
  std::string firstErr;
  // Only the first error is kept, and it is returned only when no recipe succeeds. A recipe that
  // succeeds with an empty link is skipped without recording an error.
  for (auto& r : recipesForOS(name, recipeOS())) {
    RecipeResult res;
    std::string e = runRecipe(a, r, res);
    if (!e.empty()) {
      if (firstErr.empty()) firstErr = e;
      continue;
    }
    if (res.URL.empty()) continue;
    // The pattern needs three or more numeric parts. So "/dl/app-2.10.4-linux.tar.gz" gives
    // "2.10.4", while "/dl/app-2.10.zip" leaves the version empty.
    if (res.Version.empty() && !contains(res.URL, "latest")) {
      static const RE2 inLink(R"((\d+\.\d+(?:\.\d+)+))");
      RE2::PartialMatch(linkPath(res.URL), inLink, &res.Version);
    }
    out = res;
    return "";
  }
  return firstErr.empty() ? "no download recipe for " + name + " on this system" : firstErr;
}
