// Running the helper programs of the data servers (install tools, admin
// clients, initdb, pg_ctl): each gets a process group of its own and a time
// limit, and its failure is put into words for messages.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "core/process.h"

// Runs the tool with standard output and standard error captured together.
RunResult runServerTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit, const EnvMap* env);
// Why a tool run failed, in words ("exit status 1", "it ran longer than 20 s
// and was stopped", the start error); "" when it succeeded.
std::string toolFailure(const RunResult& r, std::chrono::milliseconds limit);
// The last `n` bytes of a text (all of it when shorter).
std::string lastBytes(const std::string& s, size_t n);
