// The process monitor (a snapshot every 1.2 s, handed to each module's health
// check) and the computer-wide warnings shown at the top of the page.
#pragma once
#include <map>
#include <string>
#include <vector>

struct App;
struct ProcCache;

void monitorLoop(App& a);
// One pass of the loop: a stamped snapshot from `procs`, kept in the App and
// handed to each module's health check.
void monitorPass(App& a, ProcCache& procs);

// One warning: level, text and, optionally, an open item with its button label.
struct Warning {
  std::string level, text, action, actionLabel;
};
std::vector<Warning> appWarnings(const App& a);
