/*
 * Turns the public release feeds of Node.js, phpMyAdmin and Composer into version lists, and reads
 * GitHub releases. Each lister fetches JSON with getSmall and keeps only plain X.Y.Z versions at
 * or above a floor. It builds one VersionOpt per version with a download link and a checksum
 * source, then sorts newest first, marks at most one as recommended and caps each group using the
 * version_lists helpers. On success a lister returns '' and replaces out; on failure it returns a
 * message and leaves out untouched.
 */
#include "components/version_feeds.h"

#include <re2/re2.h>

#include <set>

#include "components/http_client.h"
#include "components/version_lists.h"
#include "core/json.h"
#include "core/outside.h"
#include "core/text.h"
#include "core/versions.h"

namespace {

// Only exactly three dot-separated numbers pass: '20.1.0' passes, while 'v20.1.0' and '5.2.1-rc1'
// fail.
bool threeNumbers(const std::string& v) {
  static const RE2 three(R"(^(\d+)\.(\d+)\.(\d+)$)");
  return RE2::FullMatch(v, three);
}

// A missing key, a non-object or a non-string value all give ''.
std::string str(const Json& o, const char* key) {
  const Json* v = o.is_object() ? findKey(o, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Only a real boolean true counts; an absent key or any other type gives false.
bool flag(const Json& o, const char* key) {
  const Json* v = o.is_object() ? findKey(o, key) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

// Recommends `rec` when it is listed, else the first option; then caps the groups.
void finish(std::vector<VersionOpt>& opts, const std::string& rec) {
  // Sorting comes first, so the fallback 'first option' is the newest one.
  newestFirst(opts);
  bool found = false;
  for (auto& o : opts)
    if (!rec.empty() && o.v == rec && !found) o.rec = found = true;
  if (!found && !opts.empty()) opts.front().rec = true;
  capGroups(opts);
}

}  // namespace

// Chosen at compile time; any architecture other than aarch64 gets x64.
const char* nodeArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x64";
#endif
}

// Reads up to 60 releases in one request. A single non-object release rejects the whole answer,
// and out changes only on success.
std::string ghReleases(const std::string& repo, std::vector<GHRelease>& out) {
  std::string body;
  if (auto e = getSmall(outsideURL("github") + "/repos/" + repo + "/releases?per_page=60", body); !e.empty()) return e;
  Json doc;
  if (!parseJsonWhole(body, doc).empty() || !doc.is_array()) return "unexpected answer from GitHub";
  std::vector<GHRelease> list;
  for (auto& r : doc) {
    if (!r.is_object()) return "unexpected answer from GitHub";
    GHRelease g{str(r, "tag_name"), flag(r, "prerelease"), flag(r, "draft"), {}};
    const Json* assets = findKey(r, "assets");
    if (assets && assets->is_array())
      for (auto& as : *assets) g.assets.emplace_back(str(as, "name"), str(as, "browser_download_url"));
    list.push_back(std::move(g));
  }
  out = std::move(list);
  return "";
}

std::string nodeVersions(App&, VersionList& out) {
  const std::string site = outsideURL("node");
  std::string body;
  if (auto e = getSmall(site + "/dist/index.json", body); !e.empty()) return e;
  Json doc;
  if (!parseJsonWhole(body, doc).empty() || !doc.is_array()) return "unexpected answer from " + outsideHost("node");
  // Feed file names look like 'linux-x64', and the tarball adds '.tar.gz', e.g.
  // node-v20.11.0-linux-x64.tar.gz.
  const std::string build = std::string("linux-") + nodeArch();
  const std::string ending = build + ".tar.gz";
  std::vector<VersionOpt> opts;
  std::string recLine;
  for (auto& e : doc) {
    if (!e.is_object()) return "unexpected answer from " + outsideHost("node");
    std::string v = str(e, "version");
    if (startsWith(v, "v")) v = v.substr(1);
    // Drops anything that isn't plain X.Y.Z, and anything below 18.0.
    if (!threeNumbers(v) || !atLeast(v, 18, 0)) continue;
    const Json* files = findKey(e, "files");
    bool has = false;
    if (files && files->is_array())
      for (auto& f : *files) has = has || (f.is_string() && f.get<std::string>() == build);
    if (!has) continue;
    std::string major = v.substr(0, v.find('.'));
    const Json* lts = findKey(e, "lts");
    // lts holds a codename string on LTS releases; any other type counts as not LTS.
    bool isLTS = lts && lts->is_string();
    std::string group = isLTS ? "Node.js " + major + " LTS (" + lts->get<std::string>() + ")" : "Node.js " + major + " (current)";
    // recLine keeps the major of the first LTS entry in feed order.
    if (isLTS && recLine.empty()) recLine = major;
    std::string dist = site + "/dist/v" + v;
    // The 'sums:' prefix points at the release's SHASUMS256.txt list, where the checksum is looked
    // up.
    opts.push_back({v, "Node.js " + v, group, false, dist + "/node-v" + v + "-" + ending, "sums:" + dist + "/SHASUMS256.txt"});
  }
  if (opts.empty()) return "no Node.js downloads found for this computer";
  newestFirst(opts);
  // Marks the newest LTS option of the recorded major, e.g. with recLine 20 the newest 20.x.
  // Unlike finish, nothing is marked when the feed has no LTS.
  for (auto& o : opts)
    if (!recLine.empty() && o.v.substr(0, o.v.find('.')) == recLine && contains(o.group, "LTS")) {
      o.rec = true;
      break;
    }
  capGroups(opts);
  out = VersionList{};
  out.versions = std::move(opts);
  out.note = "Official builds from " + outsideHost("node") + ". LTS versions get updates for longest.";
  return "";
}

std::string pmaVersions(App&, VersionList& out) {
  std::set<std::string> found;
  std::string latest;
  std::string body;
  Json doc;
  // version.json supplies the version to recommend; when it is unreachable, finish falls back to
  // the newest tag.
  if (getSmall(outsideURL("phpmyadmin") + "/home_page/version.json", body).empty() && parseJsonWhole(body, doc).empty()) {
    std::string v = str(doc, "version");
    if (threeNumbers(v)) {
      found.insert(v);
      latest = v;
    }
  }
  static const RE2 tagForm(R"(^RELEASE_(\d+)_(\d+)_(\d+)$)");
  // Reads up to three pages of 100 tags. An error, bad JSON or an empty page stops paging but
  // keeps what was already found.
  for (int page = 1; page <= 3; page++) {
    std::string url = outsideURL("github") + "/repos/phpmyadmin/phpmyadmin/tags?per_page=100&page=" + std::to_string(page);
    Json tags;
    if (!getSmall(url, body).empty() || !parseJsonWhole(body, tags).empty() || !tags.is_array() || tags.empty()) break;
    for (auto& t : tags) {
      std::string x, y, z;
      // Tags such as RELEASE_5_2_1 become 5.2.1, and only 4.9 and later are kept.
      if (!RE2::FullMatch(str(t, "name"), tagForm, &x, &y, &z)) continue;
      std::string v = x + "." + y + "." + z;
      if (atLeast(v, 4, 9)) found.insert(v);
    }
  }
  // Reports failure only when neither source yielded a version.
  if (found.empty()) return outsideHost("phpmyadmin") + " can't be reached";
  const std::string files = outsideURL("phpmyadmin-files");
  std::vector<VersionOpt> opts;
  for (auto& v : found)
    opts.push_back({v, "phpMyAdmin " + v, "phpMyAdmin " + branchOf(v), false,
                    files + "/phpMyAdmin/" + v + "/phpMyAdmin-" + v + "-all-languages.zip", "{url}.sha256"});
  finish(opts, latest);
  out = VersionList{};
  out.versions = std::move(opts);
  return "";
}

std::string composerVersions(App&, VersionList& out) {
  std::set<std::string> found, lts;
  std::string stable;
  std::string body;
  Json doc;
  if (getSmall(outsideURL("composer") + "/versions", body).empty() && parseJsonWhole(body, doc).empty() && doc.is_object()) {
    for (auto& [channel, entries] : doc.items()) {
      // Snapshot and preview channels are skipped. The first entry of the stable channel becomes
      // the recommendation.
      if (channel == "snapshot" || channel == "preview" || !entries.is_array()) continue;
      bool first = true;
      for (auto& e : entries) {
        std::string v = str(e, "version");
        if (threeNumbers(v)) {
          found.insert(v);
          if (flag(e, "lts")) lts.insert(v);
          if (channel == "stable" && first) stable = v;
        }
        // first is cleared even when the first entry wasn't X.Y.Z, so a malformed first stable
        // entry leaves stable empty and finish recommends the newest.
        first = false;
      }
    }
  }
  std::vector<GHRelease> releases;
  // A failed GitHub request is ignored; drafts, prereleases and versions below 2.0 are not added.
  if (ghReleases("composer/composer", releases).empty())
    for (auto& r : releases)
      if (!r.draft && !r.prerelease && threeNumbers(r.tag) && atLeast(r.tag, 2, 0)) found.insert(r.tag);
  if (found.empty()) return outsideHost("composer") + " can't be reached";
  const std::string site = outsideURL("composer");
  std::vector<VersionOpt> opts;
  for (auto& v : found)
    opts.push_back({v, "Composer " + v + (lts.count(v) ? " (LTS, for old PHP)" : ""), "Composer " + branchOf(v), false,
                    site + "/download/" + v + "/composer.phar", "{url}.sha256sum"});
  finish(opts, stable);
  out = VersionList{};
  out.versions = std::move(opts);
  return "";
}
