// The listers: the official release feeds of Node.js, phpMyAdmin and Composer
// turned into version lists (newest first, grouped, at most one recommended).
#pragma once
#include <string>
#include <vector>

struct App;
struct VersionList;

// One release of a GitHub repository.
struct GHRelease {
  std::string tag;
  bool prerelease = false, draft = false;
  std::vector<std::pair<std::string, std::string>> assets;  // name, download link
};

std::string ghReleases(const std::string& repo, std::vector<GHRelease>& out);
std::string nodeVersions(App& a, VersionList& out);
std::string pmaVersions(App& a, VersionList& out);
std::string composerVersions(App& a, VersionList& out);
// The processor word of Node.js builds: "x64" or "arm64".
const char* nodeArch();
