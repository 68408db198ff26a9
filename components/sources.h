// The layered sources manifest: the user's config/sources.json, the signed copy
// downloaded from the Wendlor service, and the copy built into the program.
// It says where the newest downloads are found, which system packages make up
// a server, which PHP series is recommended and which panel release is newest.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

struct App;

// One way to find a download; what each field means depends on `type`.
struct Recipe {
  std::string type, url, base, pattern, templ, version, field, sha, repo, asset;
};

// The newest panel release as one manifest announces it.
struct PanelRelease {
  std::string version, notes;
  std::map<std::string, std::string> download;  // OS key to download page
};

// One parsed manifest file, i.e. one layer, with the label of where it came from.
struct Manifest {
  long long format = 0;
  std::string updated;
  PanelRelease panel;
  std::map<std::string, std::string> recommended;
  // item -> OS key -> recipes
  std::map<std::string, std::map<std::string, std::vector<Recipe>>> components;
  // manager -> component ID -> package names
  std::map<std::string, std::map<std::string, std::vector<std::string>>> packages;
  std::map<std::string, std::string> links;
  std::string source;  // "your config/sources.json", "Wendlor (signed, downloaded)", "built in"
};

using Layers = std::vector<std::shared_ptr<const Manifest>>;

constexpr const char* kUserLayer = "your config/sources.json";
constexpr const char* kSignedLayer = "Wendlor (signed, downloaded)";
constexpr const char* kBuiltinLayer = "built in";

// Decodes a manifest; "" or the error (the JSON reader's, or "not a Wendlor
// sources file" without a positive format).
std::string parseManifest(const std::string& data, const std::string& source, Manifest& out);
// The built-in copy, its links moved onto any WENDLOR_<SERVICE>_URL override.
std::string parseBuiltinManifest(Manifest& out);
// True only for a valid Ed25519 signature (standard base64, white space around
// it ignored) of exactly these bytes under the manifest key.
bool verifySig(const std::string& data, const std::string& sig);
// The public key signatures are tested with, as 64 hexadecimal digits. The
// environment variable WENDLOR_TEST_MANIFEST_KEY replaces it so tests can sign
// fixtures with a key of their own.
std::string manifestKeyHex();

// Rebuilds the layer list from the user file, the signed cache and the built-in copy.
void loadSources(App& a);
// Fetches a newer signed manifest when the last attempt is 20 hours old (or
// at once with `force`), stores it byte for byte and reloads the layers.
void refreshSources(App& a, bool force);
// The `updated` date of the cache file as it lies on disk, "" when unreadable.
std::string cachedSourcesDate(App& a);
// The current layers; the built-in copy alone before the first load.
Layers sourceLayers();
// Every recipe of an item in layer order: per layer the OS key's list, then "all".
std::vector<Recipe> recipesForOS(const std::string& name, const std::string& os);
// The first layer's non-empty package list for the manager and component, else
// the built-in package table.
std::vector<std::string> packagesFor(const std::string& manager, const std::string& id);
// The package table the program starts with: manager -> component -> packages.
const std::map<std::string, std::map<std::string, std::vector<std::string>>>& builtinPackages();
// A link of that name from the first layer that has it, "" when none does.
std::string sourceLink(const std::string& name);
// Forgets the layers and the last refresh time (tests start from scratch).
void resetSourcesForTest();
