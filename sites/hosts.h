// The panel's block of lines in the system hosts file, and the one way the
// panel writes a file it doesn't own: a copy made with administrator rights.
#pragma once
#include <string>
#include <vector>

struct App;

constexpr const char* kHostsStart = "# Wendlor Panel start";
constexpr const char* kHostsEnd = "# Wendlor Panel end";

// The system hosts file: /etc/hosts, or WENDLOR_HOSTS_FILE when set (for tests).
std::string hostsPath();
// The hosts text `current` with the panel's block made anew for `domains`
// (no block when the list is empty); line endings follow the file's own.
std::string hostsText(const std::string& current, const std::vector<std::string>& domains);
// The new content of the hosts file for the current sites and whether it
// differs from the file; "" or the read error in `err`.
std::string hostsContent(const App& a, bool& changed, std::string& err);
// Writes the new block when it changed; "" or the error. One update at a time.
std::string syncHosts(App& a);
// Copies `src` over `dst` with administrator rights: a direct write into the
// existing file when running as root, else through pkexec. "" or the error.
std::string runAsAdmin(const std::string& prompt, const std::string& src, const std::string& dst);
