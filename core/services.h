// What the panel core asks of the subsystems above it, as one table of plain
// functions. Each subsystem fills in its own entries when the program starts
// (through a ServicesRegistrar, like the route table), so nothing in core/
// depends on a folder above it. An empty entry answers as a panel without that
// subsystem would.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/monitor.h"
#include "core/routes.h"

struct App;
struct Module;
struct Component;

struct Services {
  // Local servers.
  std::function<std::vector<std::shared_ptr<Module>>(App&)> newModules;
  std::function<std::string(const App&)> phpVersion;
  std::function<void(App&, const std::string& why)> restartApacheSoon;
  // Warnings of the server layer, after the core's own in the state answer.
  std::function<std::vector<Warning>(const App&)> serverWarnings;

  // Components.
  std::function<std::vector<std::shared_ptr<Component>>(App&)> newComponents;
  std::function<nlohmann::ordered_json(const App&)> componentsJson;
  std::function<ApiResult(App&, const Request&, const std::vector<std::string>&)> installOne;
  std::function<void(App&)> installAll;
  std::function<std::vector<std::string>(const App&)> missingComponents;
  std::function<nlohmann::ordered_json()> updatesSnapshot;
  std::function<nlohmann::ordered_json()> panelUpdate;
  std::function<std::string(const std::string& name)> sourceLink;

  // Sites.
  std::function<std::string(const App&)> nodeVersion;
  std::function<bool(const App&)> sslReady;
  std::function<bool(const App&)> caTrusted;
  std::function<nlohmann::ordered_json()> jobSnapshot;
  std::function<std::string()> lanIP;
  std::function<std::string(const App&, const std::string& name, std::string& err)> siteDir;

  // Mail catcher.
  std::function<nlohmann::ordered_json()> mailStatus;
  std::function<int(const App&)> mailUnread;
  std::function<void(App&)> startMailCatcher;
};

// The program-wide table; filled before main runs, read after.
Services& services();

// Fills entries of the table at start-up: `ServicesRegistrar r([](Services& s) { s.x = ...; });`
struct ServicesRegistrar {
  explicit ServicesRegistrar(const std::function<void(Services&)>& fill);
};
