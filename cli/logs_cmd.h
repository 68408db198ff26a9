// The logs command: the last lines of one log file of the root folder, and,
// on request, the lines that follow as the file grows (surviving truncation).
#pragma once
#include <string>
#include <vector>

// The file under logs/ that a log name (or alias) reads; "" for an unknown name.
std::string logFileName(const std::string& name);

std::string cliLogs(const std::string& root, const std::vector<std::string>& args);
