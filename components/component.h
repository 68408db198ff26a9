// The catalogue of installable components and what the rest of the panel asks
// of each: installed or not, its version, where it lives, whether it may be
// installed now, and its install progress.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "components/resolvers.h"
#include "components/system_packages.h"  // installSystemMode, used by the install endpoints
#include "components/version_lists.h"    // pickVersion, used by the install endpoint

struct App;



struct Component {
  std::string ID, Name, Desc;
  App* a = nullptr;
  std::string dir, marker, file;
  std::vector<std::string> keep;
  std::vector<std::string> needsStopped;  // module IDs
  std::string localPattern;  // names of archives in downloads/ that may stand in for a download
  Resolver resolve;  // newest download: the manifest's recipes, then the built-in fallback
  std::function<std::string(App&)> after;  // the after-install hook, or none
  bool system = false;
  bool optional = false;

  mutable std::mutex mu;  // guards the fields below
  bool busy = false;
  std::optional<VersionOpt> pick;
  long long progress = 0, total = 0;
  std::string stage;

  bool Installed() const;
  std::string version() const;
  std::string where() const;
  nlohmann::ordered_json info() const;
  std::string canInstall() const;  // "" or the refusal
  bool Install();
  void set(const std::string& stage, long long progress, long long total);

  // The archive road (install_pipeline.cpp, archive_*.cpp).
  std::string findLocalZip() const;  // full path of the newest matching archive, "" when none
  std::string download(const std::string& url, const std::string& dest, const std::string& sha);
  std::string unpack(const std::string& archive);
  std::string unpackTgz(const std::string& archive);
  std::string swapIn(const std::string& staging, const std::string& folder);
  bool installFile(const std::optional<VersionOpt>& picked);
  bool finishFile();
};

// The name an archive from `url` is kept under in downloads/.
std::string downloadName(const Component& c, const std::string& url, const VersionOpt* picked);
// Remembers the installed PHP or MariaDB series in the settings.
void keepSeries(App& a, const std::string& id, const std::string& v);

std::vector<std::shared_ptr<Component>> newComponents(App& a);
// The component with that ID in the catalogue, nullptr when none.
Component* findComponent(const App& a, const std::string& id);
