// The two site operations that are not JavaScript tooling: deletion (the
// folder moved under backups/deleted/) and backups (a zip under backups/sites/).
#pragma once
#include <string>

struct App;

// Ends what the panel runs for the site, then moves its folder to
// backups/deleted/<name>-<stamp> (copied there, and removed from htdocs/,
// when htdocs/ lies on another file system); "" or the error.
std::string deleteSite(App& a, const std::string& name);
// Packs the site's regular files and its database dump into a zip; reports
// through the activity log only.
void backupSite(App& a, const std::string& name);
