// PostgreSQL run from the root folder: one data folder per major version,
// created once with initdb, and a server that listens on 127.0.0.1 only.
#pragma once
#include <chrono>
#include <string>
#include <vector>

struct App;

// The server's arguments: data folder, port and socket folder.
std::vector<std::string> pgArgs(const std::string& data, int port, const std::string& socketFolder);
// The version of another major's data folder under data/postgres to warn
// about (the greatest), or "".
std::string olderPGData(const App& a, const std::string& major);
// Creates `dataDir` with the given initdb; on failure removes it and returns
// "initdb failed:" with the end of initdb's output.
std::string initPGData(App& a, const std::string& initdb, const std::string& dataDir, std::chrono::milliseconds limit);
