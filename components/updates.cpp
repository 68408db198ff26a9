/*
 * Keeps the process-wide record of which installed components have newer versions, and acts on it.
 * checkUpdates resolves the latest release of each downloaded component through the recipes and
 * asks the package manager (brew or apt) about system components. It then replaces the shared map
 * under its mutex in one step. autoUpdate and installAllUpdates take the IDs of available entries
 * from that map and install them, while updateLoop runs a check plus autoUpdate whenever one is
 * due. The checking flag stops a second check from starting while one runs, and the updates route
 * reads the map through updatesSnapshot.
 */
#include "components/updates.h"

#include <re2/re2.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "components/component.h"
#include "components/recipes.h"
#include "components/release_feeds.h"
#include "components/sources.h"
#include "components/system_packages.h"
#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/routes.h"
#include "core/text.h"
#include "core/versions.h"

namespace {

// The one update state of the process; never written to disk.
struct UpdateState {
  std::mutex mu;  // taken before the sources lock when both are needed
  // Keyed by component ID. Each finished check replaces the map whole, and autoUpdate patches
  // single entries after an install.
  std::map<std::string, UpdateInfo> items;
  // Empty until the first check finishes, which updateLoop treats as a check being due.
  std::optional<std::time_t> checked;
  // Set while checkUpdates runs so that a second call returns at once.
  bool checking = false;
};

// A function-local static, built on first use and shared by every thread after that.
UpdateState& state() {
  static UpdateState s;
  return s;
}

// Empty newer, note and error fields are left out of the object. url and sha are never written, so
// the download stays inside the process.
Json infoJson(const UpdateInfo& u) {
  Json j = Json::object();
  j["id"] = u.ID;
  j["name"] = u.Name;
  j["installed"] = u.Installed;
  j["latest"] = u.Latest;
  j["available"] = u.Available;
  if (!u.Newer.empty()) j["newer"] = u.Newer;
  if (!u.Note.empty()) j["note"] = u.Note;
  if (!u.Error.empty()) j["error"] = u.Error;
  return j;
}

// IDs of the available entries; with `clean` only those that carry no error.
std::vector<std::string> availableIDs(bool clean) {
  auto& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  std::vector<std::string> ids;
  for (auto& [id, u] : s.items)
    if (u.Available && (!clean || u.Error.empty())) ids.push_back(id);
  return ids;
}

// Queries Homebrew once for all components. The first brew package of each component is appended
// to one `brew info --json=v2` call, and byPackage maps the name back. Failing to start, a
// timeout, a non-zero exit or unparsable JSON gives an empty map, so those components get no
// entry.
std::map<std::string, UpdateInfo> brewUpdates(App& a, const Layout& L, const std::vector<Component*>& comps) {
  std::map<std::string, UpdateInfo> out;
  std::map<std::string, Component*> byPackage;
  std::vector<std::string> argv = {joinPath(L.Prefix, "bin/brew"), "info", "--json=v2"};
  for (auto* c : comps) {
    auto pkgs = packagesFor("brew", c->ID);
    if (pkgs.empty()) continue;
    byPackage[pkgs.front()] = c;
    argv.push_back(pkgs.front());
  }
  EnvMap env = EnvMap::fromList(a.panelEnv());
  // Stops brew from updating itself during the query, which has a 60-second limit.
  env.set("HOMEBREW_NO_AUTO_UPDATE", "1");
  RunResult r = runProgram(argv, std::chrono::seconds(60), &env);
  Json doc;
  if (!r.started || r.timedOut || r.exitCode != 0 || !parseJsonWhole(r.out, doc).empty() || !doc.is_object()) return out;
  const Json* formulae = findKey(doc, "formulae");
  if (!formulae || !formulae->is_array()) return out;
  for (auto& f : *formulae) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
    auto it = byPackage.find(f["name"].get<std::string>());
    if (it == byPackage.end()) continue;
    Component* c = it->second;
    UpdateInfo u{c->ID, c->Name, c->version()};
    if (f.contains("installed") && f["installed"].is_array() && !f["installed"].empty()) {
      // The last installed element supplies the version, e.g. installed [1.2, 1.3] gives 1.3.
      auto& last = f["installed"].back();
      if (last.is_object() && last.contains("version") && last["version"].is_string()) u.Installed = last["version"];
    }
    if (f.contains("versions") && f["versions"].is_object() && f["versions"].contains("stable") &&
        f["versions"]["stable"].is_string())
      u.Latest = f["versions"]["stable"];
    bool outdated = f.contains("outdated") && f["outdated"].is_boolean() && f["outdated"].get<bool>();
    // Brew's own outdated flag counts even when the version texts don't compare as newer.
    u.Available = outdated || newerVersion(u.Installed, u.Latest);
    out[c->ID] = u;
  }
  return out;
}

// Debian: what the package lists already know, without refreshing them.
std::map<std::string, UpdateInfo> aptUpdates(App& a, const std::vector<Component*>& comps) {
  std::map<std::string, UpdateInfo> out;
  std::vector<std::pair<std::string, Component*>> noted;
  std::vector<std::string> argv = {"apt-cache", "policy"};
  for (auto* c : comps) {
    auto pkgs = packagesFor("apt", c->ID);
    if (pkgs.empty()) continue;
    noted.emplace_back(pkgs.front(), c);
    argv.push_back(pkgs.front());
  }
  // With no apt package names there is nothing to ask apt-cache.
  if (noted.empty()) return out;
  EnvMap env = EnvMap::fromList(a.panelEnv());
  // LC_ALL=C keeps the 'Installed:' and 'Candidate:' labels untranslated, so parseAptPolicy can
  // match them.
  env.set("LC_ALL", "C");
  RunResult r = runProgram(argv, std::chrono::seconds(60), &env);
  if (!r.started || r.timedOut || r.exitCode != 0) return out;
  auto policy = parseAptPolicy(r.out);
  for (auto& [pkg, c] : noted) {
    auto it = policy.find(pkg);
    if (it == policy.end()) continue;
    const AptPolicy& p = it->second;
    // apt-cache prints '(none)' for a package that isn't installed; the component's own version is
    // shown then, and Available stays false. Any difference counts as available, not only a newer
    // one, e.g. installed 1.2-1 with candidate 1.3-1 gives true.
    UpdateInfo u{c->ID, c->Name, p.installed == "(none)" ? c->version() : p.installed};
    u.Latest = p.candidate == "(none)" ? "" : p.candidate;
    u.Available = p.installed != "(none)" && !u.Latest.empty() && p.installed != u.Latest;
    out[c->ID] = u;
  }
  return out;
}

// Installs the update of a downloaded component as the version the check
// found. Without that pick the installer would take the archive of the
// installed version, still lying in downloads/, and install it again.
bool installUpdate(Component& c) {
  VersionOpt opt;
  {
    auto& s = state();
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.items.find(c.ID);
    if (it != s.items.end() && !it->second.url.empty()) {
      opt.v = opt.label = it->second.Latest;
      opt.url = it->second.url;
      opt.sha = it->second.sha;
    }
  }
  // The pick is set only when the check found a download; otherwise Install runs with the pick the
  // component already has. A busy component keeps its current pick.
  if (!opt.url.empty()) {
    std::lock_guard<std::mutex> l(c.mu);
    if (!c.busy) c.pick = opt;
  }
  return c.Install();
}

}  // namespace

// Takes the first run of dotted numbers from each text and compares them with naturalLess, e.g.
// '8.2.10' from 'PHP 8.2.10-dev' against '8.3.1' from 'v8.3.1' gives true. A text with no dotted
// number (a bare '8') or two equal numbers gives false.
bool newerVersion(const std::string& installed, const std::string& latest) {
  static const RE2 dotted(R"((\d+(?:\.\d+)+))");
  std::string x, y;
  if (!RE2::PartialMatch(installed, dotted, &x) || !RE2::PartialMatch(latest, dotted, &y) || x == y) return false;
  return naturalLess(x, y);
}

std::map<std::string, AptPolicy> parseAptPolicy(const std::string& text) {
  std::map<std::string, AptPolicy> out;
  std::string pkg;
  for (auto& line : split(text, "\n")) {
    // A line that starts in column 0 and ends in ':' names a package, e.g. 'nginx:'. out[pkg]
    // creates the entry even when no fields follow it.
    if (!line.empty() && line[0] != ' ' && endsWith(trimSpace(line), ":")) {
      pkg = trimSpace(line);
      pkg.pop_back();
      out[pkg];
      continue;
    }
    std::string t = trimSpace(line);
    // Indented lines that come before the first package header are ignored.
    if (pkg.empty()) continue;
    // 10 is the length of both 'Installed:' and 'Candidate:', so the substring drops exactly the
    // label.
    if (startsWith(t, "Installed:")) out[pkg].installed = trimSpace(t.substr(10));
    else if (startsWith(t, "Candidate:")) out[pkg].candidate = trimSpace(t.substr(10));
  }
  return out;
}

// An empty component list returns before the layout is read or any process starts. Any manager
// other than brew or apt yields an empty map.
std::map<std::string, UpdateInfo> systemUpdates(App& a, const std::vector<Component*>& comps) {
  if (comps.empty()) return {};
  Layout L = a.layout();
  if (L.Manager == "brew") return brewUpdates(a, L, comps);
  if (L.Manager == "apt") return aptUpdates(a, comps);
  return {};
}

void checkUpdates(App& a) {
  auto& s = state();
  {
    std::lock_guard<std::mutex> l(s.mu);
    // Testing and setting checking under one lock stops two threads from both starting a check.
    if (s.checking) return;
    s.checking = true;
  }
  refreshSources(a, false);
  std::map<std::string, UpdateInfo> found;
  std::vector<Component*> system;
  for (auto& c : a.components) {
    // Only installed components are checked. System ones are set aside for a single
    // package-manager query.
    if (!c->Installed()) continue;
    if (c->system) {
      system.push_back(c.get());
      continue;
    }
    UpdateInfo u{c->ID, c->Name, c->version()};
    RecipeResult r;
    // A failed lookup still records the entry, with the error and Available false.
    if (auto err = resolveLatest(a, c->ID, r); !err.empty()) {
      u.Error = err;
    } else {
      u.Latest = r.Version;
      u.Note = r.Note;
      u.url = r.URL;
      u.sha = r.SHA;
      u.Available = newerVersion(u.Installed, u.Latest);
    }
    found[c->ID] = u;
  }
  // For php, the branch of the installed version is compared with the first string in the php
  // branch list. When that branch is newer, it is stored as Newer.
  if (auto php = found.find("php"); php != found.end()) {
    Json branches = availableBranches();
    const Json* list = branches.is_object() ? findKey(branches, "php") : nullptr;
    if (list && list->is_array() && !list->empty() && (*list)[0].is_string()) {
      std::string first = (*list)[0];
      if (newerVersion(branchOf(php->second.Installed), first)) php->second.Newer = first;
    }
  }
  // System results are stored by ID; a component absent from the manager's answer gets no entry at
  // all.
  for (auto& [id, u] : systemUpdates(a, system)) found[id] = u;
  int n = 0;
  // Each bool adds as 0 or 1.
  for (auto& [id, u] : found) n += u.Available;
  {
    std::lock_guard<std::mutex> l(s.mu);
    // The map is swapped in whole, so a reader never sees a half-finished check. Entries of
    // components that are no longer installed drop out.
    s.items = found;
  }
  if (n > 0) a.log("panel", "info", sprintf_("%d update(s) available. See Components.", n));
  // checked and checking change together, so the snapshot shows checking until the new time is
  // set.
  std::lock_guard<std::mutex> l(s.mu);
  s.checked = std::time(nullptr);
  s.checking = false;
}

// Installs only the error-free available updates of downloaded components. It skips system
// components, components that canInstall refuses, and installs that fail. After a success the
// entry is patched to the new version, so later passes don't offer it again.
void autoUpdate(App& a) {
  if (!a.S().AutoUpdate) return;
  // availableIDs copies the IDs and releases the lock, so installs run without holding mu.
  for (auto& id : availableIDs(true)) {
    Component* c = findComponent(a, id);
    if (!c || c->system || !c->canInstall().empty()) continue;
    a.log(c->ID, "info", "Installing the update for " + c->Name + " by itself (turn this off in Settings)…");
    if (!installUpdate(*c)) continue;
    auto& s = state();
    std::string v = c->version();
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.items.find(id);
    if (it != s.items.end()) {
      it->second.Installed = v;
      it->second.Available = false;
    }
  }
}

// Unlike autoUpdate, this includes entries with errors and logs refusals as warnings. System
// components are collected into one installSystemMode run after the downloaded ones, and then a
// full check rebuilds the map.
void installAllUpdates(App& a) {
  std::vector<Component*> batch;
  for (auto& id : availableIDs(false)) {
    Component* c = findComponent(a, id);
    if (!c) continue;
    if (auto err = c->canInstall(); !err.empty()) {
      a.log(id, "warn", err);
      continue;
    }
    if (c->system) batch.push_back(c);
    else installUpdate(*c);
  }
  if (!batch.empty()) installSystemMode(a, batch, true);
  checkUpdates(a);
}

void updateLoop(App& a) {
  // Waits 20 seconds after start, then wakes every 60 minutes. A quit signal during either wait
  // ends the loop.
  if (a.quit.waitFor(std::chrono::seconds(20))) return;
  for (;;) {
    bool due;
    {
      auto& s = state();
      std::lock_guard<std::mutex> l(s.mu);
      // A check is due when none has finished yet, or when more than 82800 seconds (23 hours) have
      // passed since the last one.
      due = !s.checked || std::difftime(std::time(nullptr), *s.checked) > 82800;
    }
    if (due && a.S().CheckUpdates) {
      checkUpdates(a);
      autoUpdate(a);
    }
    if (a.quit.waitFor(std::chrono::minutes(60))) return;
  }
}

// Walks the source layers in order and returns the first announced panel version newer than
// kPanelVersion. The url is the download for this OS, or '' when that OS has none.
nlohmann::ordered_json panelUpdate() {
  for (auto& layer : sourceLayers()) {
    const PanelRelease& p = layer->panel;
    if (p.version.empty() || !newerVersion(kPanelVersion, p.version)) continue;
    auto d = p.download.find(recipeOS());
    return Json{{"version", p.version}, {"notes", p.notes}, {"url", d == p.download.end() ? "" : d->second}};
  }
  return nullptr;
}

nlohmann::ordered_json updatesSnapshot() {
  auto& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  Json items = Json::object();
  for (auto& [id, u] : s.items) items[id] = infoJson(u);
  // An empty string until the first check finishes.
  std::string checked = s.checked ? formatLocal(*s.checked, "%Y-%m-%d %H:%M") : "";
  std::string sources;
  Layers layers = sourceLayers();
  // The first layer alone names the source and the time it was updated; with no layers the field
  // is ''.
  if (!layers.empty()) sources = layers.front()->source + " (" + layers.front()->updated + ")";
  return Json{{"items", items}, {"checked", checked}, {"checking", s.checking}, {"sources", sources}};
}

void resetUpdatesForTest() {
  auto& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  s.items.clear();
  s.checked.reset();
  s.checking = false;
}

namespace {

// GET returns the snapshot, and POST reads Action from the JSON body. 'check' and 'installall' run
// on detached threads, so the request answers at once. Any other action, including a missing or
// unparsable body, fails.
RouteRegistrar updatesRoute("updates", true, [](App& a, const Request& r, const std::vector<std::string>&) {
  if (r.method == "GET") return ApiResult::ok(updatesSnapshot());
  Json body;
  std::string action;
  if (parseJsonPrefix(r.body(), body).empty() && body.is_object()) {
    const Json* v = findKey(body, "Action");
    if (v && v->is_string()) action = v->get<std::string>();
  }
  // The threads hold a raw pointer, so the App must outlive them.
  App* app = &a;
  if (action == "check") {
    std::thread([app] {
      refreshSources(*app, true);
      checkUpdates(*app);
    }).detach();
  } else if (action == "installall") {
    std::thread([app] { installAllUpdates(*app); }).detach();
  } else {
    return ApiResult::fail("unknown action");
  }
  return ApiResult::ok(okResp());
});

}  // namespace
