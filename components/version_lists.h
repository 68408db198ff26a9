// The versions a user may install instead of the newest one: the option
// records, the 15-minute cache of one list per component, picking an option
// by its version number, and the `versions` endpoint.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct App;

// One version a component can be installed at: what the menu shows, and the
// download link and where its checksum comes from, which never leave the process.
struct VersionOpt {
  std::string v, label, group;
  bool rec = false;
  std::string url, sha;  // sha: where shaFrom finds the checksum ("", "sums:<list>", "{url}.sha256", a digest)
};

// The list for one component, newest first, with a note for the menu's tooltip.
struct VersionList {
  std::vector<VersionOpt> versions;
  std::string note;
  long long at = 0;  // steady-clock seconds when fetched
};

// The cached list (younger than 15 minutes) unless `refresh`; "" or the error.
std::string versions(App& a, const std::string& id, bool refresh, VersionList& out);
// The uncached list of one component.
std::string listVersions(App& a, const std::string& id, VersionList& out);
// The option of that version, from the cached list, else from a fresh one.
std::string pickVersion(App& a, const std::string& id, const std::string& v, VersionOpt& out);
// Sorts newest first by natural version order, keeping equal versions in order.
void newestFirst(std::vector<VersionOpt>& opts);
// True when v is X.Y.Z and at least major.minor.
bool atLeast(const std::string& v, int major, int minor);
// Keeps the 25 newest options of each group (the list is sorted already).
void capGroups(std::vector<VersionOpt>& opts);
// The list as the endpoint answers it.
nlohmann::ordered_json versionListJson(const VersionList& l);
// Forgets every cached list.
void clearVersionCacheForTest();
// Makes every cached list older by `seconds`.
void ageVersionCacheForTest(long long seconds);
