// Installing and upgrading the server components through the system's package
// manager (apt-get here, Homebrew where it exists), several in one run, with
// the run's output shown on the components' cards and its key lines logged.
#pragma once
#include <string>
#include <vector>

#include "core/layout.h"

struct App;
struct Component;

// What one package-manager run executes.
struct InstallCommand {
  std::string program;
  std::vector<std::string> args;
  std::string manager;  // the name shown in messages: "Homebrew", "apt", "dnf"
  std::string err;      // set when nothing can be run
};

// The command for the batch `ids` (in batch order) under the layout's manager.
// `asRoot` says whether the panel runs as root; `havePkexec` whether pkexec
// can ask for the password otherwise.
InstallCommand installCommand(const Layout& L, const std::vector<std::string>& ids, bool upgrade, bool asRoot,
                              bool havePkexec);
// Runs one batch; true when the manager ended with 0 and every component is
// installed afterwards. Sets and clears the batch's busy state itself.
bool installSystemMode(App& a, const std::vector<Component*>& comps, bool upgrade);
// True for a name a package manager may be given (checked before any script).
bool validPackageName(const std::string& name);
