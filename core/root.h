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

// For a program run as root that is about to start a panel on `root`: the
// refusal to show when another account could change where `root` leads (the
// steps not made yet are made root's on the way); "" when all is root's, or
// when the program isn't root.
std::string rootFolderRefusal(const std::string& root);
