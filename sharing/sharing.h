// What the rest of the panel uses of sharing: the public host names of shared
// sites and stopping every share.
#pragma once
#include <string>
#include <vector>

struct App;
std::vector<std::string> shareHosts(const std::string& site);
void stopAllShares(App& a);
// Ends the site's public link, if it has one.
void stopShare(App& a, const std::string& site);
