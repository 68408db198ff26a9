// The folders under <root>/backups/. Backups and dumps hold site files and
// whole databases, while the root folder itself must stay passable for the web
// servers' worker account; so everything under backups/ belongs to the
// panel's account alone: folders 0700, files 0600.
#pragma once
#include <string>

struct App;

// Whether `path` is <root>/backups or lies inside it.
bool inBackups(const App& a, const std::string& path);

// Makes `dir` (inside backups/) and its missing parents as private folders,
// and tightens those an older version left open to other accounts. The first
// time backups/ itself is found open, everything below it is tightened too
// (folders 0700, files 0600), except what a deleted site's folder holds: that
// goes back into htdocs/ as it was. "" or the error.
std::string makeBackupDir(const App& a, const std::string& dir);

// Removes what writers cut short by a crash or a kill left under backups/:
// temporary files, and folders built aside (a day's backup) that never got
// their real name, when no living writer holds them. Links are not followed;
// deleted sites' folders hold the user's own files and are not looked into.
void sweepBackupLeftovers(const App& a);
