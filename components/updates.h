// What the panel core uses of the sources manifest and the update check, and
// the update check itself: which installed components have a newer version,
// the unattended installs of the downloaded ones, and the panel's own notice.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <vector>

struct App;
struct Component;
void loadSources(App& a);
void updateLoop(App& a);
nlohmann::ordered_json updatesSnapshot();
nlohmann::ordered_json panelUpdate();  // null when no newer panel is announced
// The link of that name from the sources manifest ("homebrew", "vcredist"), "" when absent.
std::string sourceLink(const std::string& name);

// The update state of one component.
struct UpdateInfo {
  std::string ID, Name, Installed, Latest;
  bool Available = false;
  std::string Newer, Note, Error;
  std::string url, sha;  // the download that was found; never shown
};

// True when `latest` names a later version than `installed` (the first dotted
// number of each text is compared).
bool newerVersion(const std::string& installed, const std::string& latest);
// One check of every installed component; returns at once while one runs.
void checkUpdates(App& a);
// The update state of the installed system-package components, by ID.
std::map<std::string, UpdateInfo> systemUpdates(App& a, const std::vector<Component*>& comps);
// Installs the available updates of the downloaded components when allowed.
void autoUpdate(App& a);
// Installs every available update: downloaded ones one by one, the system
// packages in one run, then checks again.
void installAllUpdates(App& a);

// Installed and candidate versions by package, from `apt-cache policy`.
struct AptPolicy {
  std::string installed, candidate;
};
std::map<std::string, AptPolicy> parseAptPolicy(const std::string& text);

// Forgets the result of every check (tests start from scratch).
void resetUpdatesForTest();
