// What the panel core uses of the sources manifest and the update check.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>

struct App;
void loadSources(App& a);
void updateLoop(App& a);
nlohmann::ordered_json updatesSnapshot();
nlohmann::ordered_json panelUpdate();  // null when no newer panel is announced
// The link of that name from the sources manifest ("homebrew", "vcredist"), "" when absent.
std::string sourceLink(const std::string& name);
