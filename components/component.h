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
  Resolver resolve;  // newest download: the manifest's recipes, then the built-in fallback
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
};

std::vector<std::shared_ptr<Component>> newComponents(App& a);
// The component with that ID in the catalogue, nullptr when none.
Component* findComponent(const App& a, const std::string& id);
