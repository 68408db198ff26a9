// The two site operations that are not JavaScript tooling: deletion (the
// folder moved under backups/deleted/) and backups (a zip under backups/sites/).
#pragma once
#include <string>

struct App;

// Ends the site's dev server, installs and builds, then moves its folder to
// backups/deleted/<name>-<stamp>; "" or the error.
std::string deleteSite(App& a, const std::string& name);
// Packs the site's regular files and its database dump into a zip; reports
// through the activity log only.
void backupSite(App& a, const std::string& name);
