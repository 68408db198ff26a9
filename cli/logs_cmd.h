// The logs command: the last lines of one log file of the root folder, and,
// on request, the lines that follow as the file grows (surviving truncation).
#pragma once
#include <string>
#include <vector>

// The file under logs/ that a log name (or alias) reads; "" for an unknown name.
std::string logFileName(const std::string& name);

// The last `n` lines of a file, reading at most its last 2 MiB; a line cut by
// that window is dropped. An empty file gives one empty line, a missing one none.
std::vector<std::string> lastLinesBig(const std::string& path, size_t n);

std::string cliLogs(const std::string& root, const std::vector<std::string>& args);
