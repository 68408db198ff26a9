/*
 * Resolvers for single downloads: a pick from the Node version list, phpMyAdmin's published
 * version file, Composer's fixed latest-stable link, and viaSources, which puts the manifest
 * recipes in front of any of them. Each one reports the link and hex checksum through its out
 * parameters, with an empty checksum when none could be fetched.
 */
#include "components/resolvers.h"

#include <re2/re2.h>

#include "components/http_client.h"
#include "components/recipes.h"
#include "components/version_feeds.h"
#include "components/version_lists.h"
#include "core/app.h"
#include "core/json.h"
#include "core/outside.h"
#include "core/text.h"

namespace {

// The first field of a checksum file when it is a SHA-256 digest, else "".
std::string sha256File(const std::string& url) {
  std::string body;
  if (!getSmall(url, body).empty()) return "";
  auto f = fields(body);
  return !f.empty() && f[0].size() == 64 ? f[0] : "";
}

}  // namespace

std::string resolveNode(App& a, std::string& url, std::string& sha) {
  VersionList list;
  if (auto e = nodeVersions(a, list); !e.empty()) return e;
  const VersionOpt* pick = &list.versions.front();
  // The first version flagged rec replaces the front of the list as the pick.
  for (auto& o : list.versions)
    if (o.rec) {
      pick = &o;
      break;
    }
  url = pick->url;
  sha = shaFrom(pick->sha, url);
  return "";
}

std::string resolvePMA(App&, std::string& url, std::string& sha) {
  std::string body;
  if (auto e = getSmall(outsideURL("phpmyadmin") + "/home_page/version.json", body); !e.empty()) return e;
  Json doc;
  const Json* v = nullptr;
  if (parseJsonWhole(body, doc).empty() && doc.is_object()) v = findKey(doc, "version");
  static const RE2 three(R"(^\d+\.\d+\.\d+$)");
  // The version must be exactly three numbers, such as "5.2.1", before it is placed into the
  // download path.
  if (!v || !v->is_string() || !RE2::FullMatch(v->get<std::string>(), three))
    return "unexpected answer from " + outsideHost("phpmyadmin");
  std::string version = v->get<std::string>();
  url = outsideURL("phpmyadmin-files") + "/phpMyAdmin/" + version + "/phpMyAdmin-" + version + "-all-languages.zip";
  sha = sha256File(url + ".sha256");
  return "";
}

std::string resolveComposer(App&, std::string& url, std::string& sha) {
  const std::string base = outsideURL("composer") + "/download/latest-stable/composer.phar";
  // This never fails: the link is fixed, and a missing sidecar only leaves the checksum empty.
  sha = sha256File(base + ".sha256");
  url = base;
  return "";
}

Resolver viaSources(const std::string& id, Resolver fallback) {
  return [id, fallback](App& a, std::string& url, std::string& sha) -> std::string {
    // Cleared first so a failed lookup never leaves an earlier link behind.
    url.clear();
    sha.clear();
    RecipeResult r;
    std::string err = resolveLatest(a, id, r);
    if (err.empty()) {
      if (!r.Note.empty()) a.log(id, "warn", r.Note);
      url = r.URL;
      sha = r.SHA;
      return "";
    }
    if (fallback) {
      std::string u, s;
      // The fallback runs only after the manifest lookup failed, and it writes to its own strings,
      // which are copied only when it succeeds.
      if (fallback(a, u, s).empty()) {
        url = u;
        sha = s;
        return "";
      }
    }
    return err;  // the manifest's error, not the fallback's
  };
}

std::string downloadURL(const std::string& url) {
  // "edb:" links belong to the PostgreSQL builds of another platform and never
  // reach this build's installer.
  return url;
}
