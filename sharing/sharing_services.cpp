#include "sharing/sharing.h"

// Shares come with the sharing subsystem; until then none exist.
std::vector<std::string> shareHosts(const std::string&) { return {}; }
void stopAllShares(App&) {}
void stopShare(App&, const std::string&) {}
