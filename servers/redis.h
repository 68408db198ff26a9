// Redis run from the root folder on 127.0.0.1 only, with a configuration
// written at every start.
#pragma once
#include <string>
#include <utility>

// The configuration text for the root folder and port, and the one argument
// the server is started with (the configuration's absolute path).
std::pair<std::string, std::string> redisConf(const std::string& root, int port);
