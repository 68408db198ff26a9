// The root folder every mode works in.
#pragma once
#include <string>
#include <vector>

// WENDLOR_ROOT, else the executable's folder when it holds wendlor.json, else ~/Wendlor.
std::string rootDir();
// Same, with the executable path and the environment passed in (for tests).
std::string rootDirFrom(const std::string& envRoot, const std::string& exePath, const std::string& home);
// When the arguments ask for the sendmail mode: true, with the root to use.
bool sendmailRoot(const std::vector<std::string>& all, std::string& root);
