// The API dispatcher: the method rule, the route table, and the panel's own
// built-in endpoints (state, ports, settings, open, quit, module actions, installs).
#pragma once
#include <string>
#include <vector>

#include "core/routes.h"

struct App;

ApiResult handleAPI(App& a, const Request& r);
// The path after "/api/" without outer slashes, split at each "/".
std::vector<std::string> apiPathParts(const std::string& path);

// Built-ins whose bodies live in their own files.
Json appState(App& a, long long since);                        // the state answer
std::string encodeAppState(App& a, long long since);           // the same, encoded as sent
std::string saveSettingsRequest(App& a, const std::string& body);  // "" or the error
std::string openItem(App& a, const std::string& what);            // "" or the error
