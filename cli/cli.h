// The command-line client: whether this start is one, and its entry point.
#pragma once
#include <string>
#include <vector>

bool cliMode(const std::string& argv0, const std::vector<std::string>& args);
int runCLI(const std::string& root, const std::vector<std::string>& args);
