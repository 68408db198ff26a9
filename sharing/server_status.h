// How each saved server panel is doing, probed in parallel.
#pragma once
#include <string>
#include <vector>

#include "core/json.h"

struct App;

// One probe result: the server, whether /api/v1/me answered, and what the
// server told about itself and its sites.
struct ServerStatus {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string Account;
  bool Online = false;
  std::string Error;
  Json Status;  // null when absent
  Json Me;      // null when absent
  Json Sites;   // null when absent
  std::string Checked;  // hh:mm, local, when the probe started

  Json toJson() const;
};

// One result per saved server, in the order of the servers file.
std::vector<ServerStatus> serverStatuses(App& a);
