/*
 * Loads the download manifests into layers kept in priority order: the user's config/sources.json,
 * the cached download when its Ed25519 signature checks, and the embedded manifest. loadSources
 * builds the new list outside the lock and swaps it in under sourcesMu. refreshSources fetches a
 * signed manifest at most once per 20 hours, caches it with its signature and reloads. The lookups
 * read a snapshot from sourceLayers and take the first layer that answers, while recipesForOS
 * gathers recipes from every layer. Parsing is strict: one wrong type rejects the whole manifest
 * with a message naming the field path.
 */
#include "components/sources.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "components/http_client.h"
#include "core/app.h"
#include "core/embedded.h"
#include "core/files.h"
#include "core/json.h"
#include "core/outside.h"
#include "core/text.h"
#include "mail/mime.h"  // decodeBase64: strict standard base64

namespace {

// The public half of the key that signs the manifests Wendlor publishes.
constexpr const char* kManifestKey = "bbfd9c8724c529d5571c19877b0e4df26b6b3f883527a5a025901c0f64b8f897";

// The sources lock and what it guards.
std::mutex sourcesMu;
// Empty until loadSources keeps at least one layer.
Layers layers;
// Time of the last refresh attempt, whether or not it succeeded. While unset, the next
// refreshSources always runs.
std::optional<std::chrono::steady_clock::time_point> lastRefresh;

using Clock = std::chrono::steady_clock;

// An absent or null object leaves out unchanged. Null values are skipped, each string overwrites
// any earlier entry for its key, and key names the field in error messages.
std::string readStrings(const Json& obj, std::map<std::string, std::string>& out, const std::string& key) {
  if (obj.is_null()) return "";
  if (!obj.is_object()) return "json: cannot unmarshal " + jsonTypeName(obj) + " into field " + key + " of type object";
  for (auto& [k, v] : obj.items()) {
    if (v.is_null()) continue;
    if (!v.is_string()) return "json: cannot unmarshal " + jsonTypeName(v) + " into field " + key + "." + k + " of type string";
    out[k] = v.get<std::string>();
  }
  return "";
}

std::string readRecipe(const Json& j, Recipe& r) {
  if (!j.is_object()) return "json: cannot unmarshal " + jsonTypeName(j) + " into a recipe";
  FieldReader f(j);
  f.str("type", r.type);
  f.str("url", r.url);
  f.str("base", r.base);
  f.str("pattern", r.pattern);
  f.str("template", r.templ);
  f.str("version", r.version);
  f.str("field", r.field);
  f.str("sha", r.sha);
  f.str("repo", r.repo);
  f.str("asset", r.asset);
  return f.err;
}

// The shape is components.<item>.<os> = [recipe, ...]. Null at any level is skipped, and the first
// bad recipe stops the parse with its error.
std::string readComponents(const Json& j, Manifest& m) {
  if (j.is_null()) return "";
  if (!j.is_object()) return "json: cannot unmarshal " + jsonTypeName(j) + " into field components of type object";
  for (auto& [item, byOS] : j.items()) {
    if (byOS.is_null()) continue;
    if (!byOS.is_object()) return "json: cannot unmarshal " + jsonTypeName(byOS) + " into field components." + item;
    for (auto& [os, list] : byOS.items()) {
      if (list.is_null()) continue;
      if (!list.is_array()) return "json: cannot unmarshal " + jsonTypeName(list) + " into field components." + item + "." + os;
      auto& recipes = m.components[item][os];
      for (auto& rj : list) {
        Recipe r;
        if (auto e = readRecipe(rj, r); !e.empty()) return e;
        recipes.push_back(std::move(r));
      }
    }
  }
  return "";
}

// The same walk applies to packages.<manager>.<id> = [name, ...], where every entry must be a
// string.
std::string readPackages(const Json& j, Manifest& m) {
  if (j.is_null()) return "";
  if (!j.is_object()) return "json: cannot unmarshal " + jsonTypeName(j) + " into field packages of type object";
  for (auto& [manager, byID] : j.items()) {
    if (byID.is_null()) continue;
    if (!byID.is_object()) return "json: cannot unmarshal " + jsonTypeName(byID) + " into field packages." + manager;
    for (auto& [id, list] : byID.items()) {
      if (list.is_null()) continue;
      if (!list.is_array()) return "json: cannot unmarshal " + jsonTypeName(list) + " into field packages." + manager + "." + id;
      auto& names = m.packages[manager][id];
      for (auto& n : list) {
        if (!n.is_string()) return "json: cannot unmarshal " + jsonTypeName(n) + " into field packages." + manager + "." + id + " of type string";
        names.push_back(n.get<std::string>());
      }
    }
  }
  return "";
}

const Json& memberOf(const Json& obj, const char* key) {
  // Returns a shared null value for an absent key, so callers treat missing and null members
  // alike.
  static const Json none;
  const Json* v = findKey(obj, key);
  return v ? *v : none;
}

bool decodeHex(const std::string& in, std::string& out) {
  if (in.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < in.size(); i += 2) {
    char* end = nullptr;
    std::string pair = in.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    // strtol would accept a leading sign or space, which the isxdigit check on the first character
    // refuses, and *end catches a bad second character. For example, "0a" gives byte 10.
    if (*end || !std::isxdigit((unsigned char)pair[0])) return false;
    out += char(v);
  }
  return true;
}

// Only url, base and template pass through rebaseOutside; patterns and checksum sources stay as
// written.
void rebaseRecipes(Manifest& m) {
  for (auto& [item, byOS] : m.components)
    for (auto& [os, list] : byOS)
      for (auto& r : list) {
        r.url = rebaseOutside(r.url);
        r.base = rebaseOutside(r.base);
        r.templ = rebaseOutside(r.templ);
      }
}

}  // namespace

std::string parseManifest(const std::string& data, const std::string& source, Manifest& out) {
  Json j;
  if (auto e = parseJsonWhole(data, j); !e.empty()) return e;
  if (!j.is_object()) return "json: cannot unmarshal " + jsonTypeName(j) + " into a sources file";
  Manifest m;
  FieldReader f(j);
  f.integer("format", m.format);
  f.str("updated", m.updated);
  if (!f.err.empty()) return f.err;
  const Json& panel = memberOf(j, "panel");
  if (!panel.is_null()) {
    if (!panel.is_object()) return "json: cannot unmarshal " + jsonTypeName(panel) + " into field panel of type object";
    FieldReader p(panel);
    p.str("version", m.panel.version);
    p.str("notes", m.panel.notes);
    if (!p.err.empty()) return p.err;
    if (auto e = readStrings(memberOf(panel, "download"), m.panel.download, "panel.download"); !e.empty()) return e;
  }
  if (auto e = readStrings(memberOf(j, "recommended"), m.recommended, "recommended"); !e.empty()) return e;
  if (auto e = readStrings(memberOf(j, "links"), m.links, "links"); !e.empty()) return e;
  if (auto e = readComponents(memberOf(j, "components"), m); !e.empty()) return e;
  if (auto e = readPackages(memberOf(j, "packages"), m); !e.empty()) return e;
  // The format check comes last, so type errors elsewhere are reported first. out is left
  // untouched on any error.
  if (m.format <= 0) return "not a Wendlor sources file";
  m.source = source;
  out = std::move(m);
  return "";
}

std::string parseBuiltinManifest(Manifest& out) {
  std::string e = parseManifest(std::string(embeddedSourcesManifest()), kBuiltinLayer, out);
  if (e.empty()) rebaseRecipes(out);
  return e;
}

std::string manifestKeyHex() {
  const char* t = std::getenv("WENDLOR_TEST_MANIFEST_KEY");
  // A non-empty WENDLOR_TEST_MANIFEST_KEY replaces the built-in key, trimmed of surrounding space.
  return t && *t ? trimSpace(t) : kManifestKey;
}

bool verifySig(const std::string& data, const std::string& sig) {
  std::string key, raw;
  // The key must decode to 32 bytes and the signature to 64, the Ed25519 sizes. Anything else
  // fails before OpenSSL is called.
  if (!decodeHex(manifestKeyHex(), key) || key.size() != 32) return false;
  if (!decodeBase64(trimSpace(sig), raw) || raw.size() != 64) return false;
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pk) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 verifies in one pass, so no digest is named at init and EVP_DigestVerify takes the
  // whole message. A failed context allocation makes ok false, and both frees below still run.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pk);
  return ok;
}

void loadSources(App& a) {
  Layers next;
  std::string text;
  if (readFile(a.path("config/sources.json"), text)) {
    auto m = std::make_shared<Manifest>();
    // A broken user file is logged and left out, and the other layers still load.
    if (auto e = parseManifest(text, kUserLayer, *m); !e.empty())
      a.log("panel", "warn", "config/sources.json can't be read: " + e);
    else
      next.push_back(m);
  }
  if (readFile(a.path("config/sources-cache.json"), text)) {
    std::string sig;
    readFile(a.path("config/sources-cache.json.sig"), sig);  // missing: an empty signature
    auto m = std::make_shared<Manifest>();
    // A cache that fails its signature or its parse is dropped without a log entry.
    if (verifySig(text, sig) && parseManifest(text, kSignedLayer, *m).empty()) next.push_back(m);
  }
  auto builtin = std::make_shared<Manifest>();
  if (parseBuiltinManifest(*builtin).empty()) next.push_back(builtin);
  // Files are read and checked before the lock, so readers wait only for the swap.
  std::lock_guard<std::mutex> l(sourcesMu);
  layers = std::move(next);
}

std::string cachedSourcesDate(App& a) {
  std::string text;
  Json j;
  // Any read or parse failure gives "", which sets no lower bound for refreshSources.
  if (!readFile(a.path("config/sources-cache.json"), text) || !parseJsonWhole(text, j).empty() || !j.is_object())
    return "";
  const Json& u = memberOf(j, "updated");
  return u.is_string() ? u.get<std::string>() : "";
}

void refreshSources(App& a, bool force) {
  {
    std::lock_guard<std::mutex> l(sourcesMu);
    auto now = Clock::now();
    // The time is recorded before fetching, so even a failed attempt holds off the next unforced
    // refresh for 20 hours.
    if (!force && lastRefresh && now - *lastRefresh < std::chrono::hours(20)) return;
    lastRefresh = now;
  }
  std::vector<std::string> addresses;
  const char* env = std::getenv("WENDLOR_SOURCES_URL");
  // A non-empty WENDLOR_SOURCES_URL replaces both default addresses.
  if (env && *env) addresses = {env};
  else addresses = {outsideURL("sources") + "/panel/sources.json", outsideURL("website") + "/downloads/sources.json"};
  for (auto& address : addresses) {
    std::string data, sig;
    // Any failure at an address, including a missing signature, moves on to the next address.
    if (!getSmall(address, data).empty()) continue;
    if (!getSmall(address + ".sig", sig).empty()) continue;
    if (!verifySig(data, sig)) {
      a.log("panel", "warn", "Update recipes from " + address + " weren't signed by Wendlor and were ignored.");
      continue;
    }
    Manifest m;
    if (!parseManifest(data, kSignedLayer, m).empty()) continue;
    std::string cached = cachedSourcesDate(a);
    // The updated fields are compared as strings. An older edition ends the refresh without trying
    // the remaining addresses, while an equal one is written again.
    if (!cached.empty() && m.updated < cached) return;  // never go back to an older edition
    mkdirAll(a.path("config"));
    // The manifest is written before its signature, and loadSources checks the pair again from
    // disk.
    writeFileAtomic(a.path("config/sources-cache.json"), data, 0644, false);
    writeFileAtomic(a.path("config/sources-cache.json.sig"), sig, 0644, false);
    loadSources(a);
    return;
  }
}

Layers sourceLayers() {
  {
    std::lock_guard<std::mutex> l(sourcesMu);
    // Returns a copy of the pointer list, so callers iterate without holding the lock.
    if (!layers.empty()) return layers;
  }
  // Before any layer is kept, the embedded manifest is parsed on every call and not stored.
  auto builtin = std::make_shared<Manifest>();
  if (!parseBuiltinManifest(*builtin).empty()) return {};
  return {builtin};
}

std::vector<Recipe> recipesForOS(const std::string& name, const std::string& os) {
  std::vector<Recipe> out;
  for (auto& m : sourceLayers()) {
    auto item = m->components.find(name);
    if (item == m->components.end()) continue;
    // Within each layer, the recipes for os come before its "all" recipes. For "linux" the order
    // is user linux, user all, cache linux, and so on.
    for (const std::string& key : {os, std::string("all")}) {
      auto list = item->second.find(key);
      if (list != item->second.end()) out.insert(out.end(), list->second.begin(), list->second.end());
    }
  }
  return out;
}

const std::map<std::string, std::map<std::string, std::vector<std::string>>>& builtinPackages() {
  static const std::map<std::string, std::map<std::string, std::vector<std::string>>> table = {
      {"brew",
       {{"apache", {"httpd"}}, {"php", {"php"}}, {"mariadb", {"mariadb"}}, {"nginx", {"nginx"}},
        {"redis", {"redis"}}, {"postgresql", {"postgresql@17"}}}},
      {"apt",
       {{"apache", {"apache2"}},
        {"nginx", {"nginx", "php-cgi"}},
        {"redis", {"redis-server"}},
        {"postgresql", {"postgresql"}},
        {"php", {"libapache2-mod-php", "php-cli", "php-mysql", "php-pgsql", "php-mbstring", "php-curl", "php-gd",
                 "php-intl", "php-zip", "php-xml", "php-sqlite3", "php-bz2"}},
        {"mariadb", {"mariadb-server", "mariadb-client"}}}},
      {"dnf",
       {{"apache", {"httpd"}},
        {"nginx", {"nginx", "php-cli"}},
        {"redis", {"redis"}},
        {"postgresql", {"postgresql-server"}},
        {"php",
         {"php", "php-cli", "php-mysqlnd", "php-pgsql", "php-mbstring", "php-gd", "php-intl", "php-xml", "php-pdo"}},
        {"mariadb", {"mariadb-server"}}}},
  };
  return table;
}

std::vector<std::string> packagesFor(const std::string& manager, const std::string& id) {
  for (auto& m : sourceLayers()) {
    auto byID = m->packages.find(manager);
    if (byID == m->packages.end()) continue;
    auto list = byID->second.find(id);
    // An empty list in a layer doesn't end the search.
    if (list != byID->second.end() && !list->second.empty()) return list->second;
  }
  // The fallback table is used only when no layer has a non-empty list for this manager and id,
  // and an unknown pair gives an empty list.
  auto byID = builtinPackages().find(manager);
  if (byID == builtinPackages().end()) return {};
  auto list = byID->second.find(id);
  return list == byID->second.end() ? std::vector<std::string>{} : list->second;
}

std::string sourceLink(const std::string& name) {
  for (auto& m : sourceLayers()) {
    auto it = m->links.find(name);
    // The first layer with a non-empty link wins, and "" is returned when none has one.
    if (it != m->links.end() && !it->second.empty()) return it->second;
  }
  return "";
}

void resetSourcesForTest() {
  std::lock_guard<std::mutex> l(sourcesMu);
  // Clearing both makes sourceLayers fall back to the embedded manifest and lets the next
  // refreshSources run at once.
  layers.clear();
  lastRefresh.reset();
}
