// The logs command: the last lines of one log file of the root folder, and,
// on request, the lines that follow as the file grows (surviving truncation).
// The lines come from servers, tools and the activity log, so their control
// characters are shown as escapes (see terminalLines).
#pragma once
#include <string>
#include <vector>

// The name the activity log goes by.
constexpr const char* kActivityLogName = "panel";

// The file under logs/ that a log name (or alias) reads; "" for an unknown name.
std::string logFileName(const std::string& name);

std::string cliLogs(const std::string& root, const std::vector<std::string>& args);
