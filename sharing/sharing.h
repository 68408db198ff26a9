// What the rest of the panel uses of sharing: the public host names of shared
// sites, the link and server a site is shared through, and stopping shares.
#pragma once
#include <string>
#include <vector>

struct App;
// The link's host name of a live share (one entry), else none.
std::vector<std::string> shareHosts(const std::string& site);
// The link of a live share, else "".
std::string shareURL(const std::string& site);
// "wendlor:<server name>" for a live share, else "".
std::string shareVia(const std::string& site);
// Removes the site's share and kills its tunnel client, and cancels a start
// of it in progress; nothing when there is neither.
void stopShare(App& a, const std::string& site);
// The same for every site; no share start begins once the panel is closing.
void stopAllShares(App& a);
// Ends the site's public link, if it has one.
void stopShare(App& a, const std::string& site);
