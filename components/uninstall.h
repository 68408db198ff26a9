// Uninstall: stops everything the panel runs, takes back what it changed on
// the computer (login item, certificate trust, hosts block) and deletes the
// root folder's own entries, optionally keeping the sites and databases.
#pragma once
#include <string>
#include <vector>

struct App;

// What an uninstall did, line by line, in the order the steps ran.
struct UninstallReport {
  std::vector<std::string> removed;  // fixed texts and absolute paths
  std::vector<std::string> kept;     // root entries kept with the sites
  std::vector<std::string> notes;    // failed steps and what to do instead
};

// The root folder's entries an uninstall deletes, in report order.
const std::vector<std::string>& uninstallEntries();
// The entries kept when the user keeps the sites.
bool isSiteDataEntry(const std::string& name);

// Why uninstalling from `root` is refused ("" when it isn't): a root folder
// that is the home folder, or holds it, would take the user's own files along.
std::string uninstallRefusal(const std::string& root);

// The whole clean-up, synchronous; every problem becomes a note. A running
// panel for the same root must have quit first (the command line's caller).
UninstallReport runUninstall(App& a, bool keepSites);

// The steps of runUninstall, in the order it runs them.
void stopEverything(App& a);
void cleanSystem(App& a, UninstallReport& r);
void cleanFolder(App& a, bool keepSites, UninstallReport& r);

// Takes the local authority out of the user's NSS store; "" once the store no
// longer lists it, else why it is still (or may still be) there.
std::string untrustCA();
// `text` without the panel's hosts block, lines before and after joined by one
// line end and the file's line-end style kept; `err` is set (and the text
// returned unchanged) when the block has no end marker.
std::string hostsWithoutBlock(const std::string& text, std::string& err);
// Removes the block from the hosts file, directly or through the
// administrator copy; "" or the error.
std::string removeHostsBlock();

// The uninstall started from the page: cleans up, then ends the panel.
void uninstallFromApp(App& a, bool keepSites);
