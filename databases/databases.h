// What the rest of the panel uses of the database tools: the daily backups and
// what the sites need of MariaDB (a usable client, new databases, dumps).
#pragma once
#include <string>

struct App;
void autoBackups(App& a);

// "" when the MariaDB tools can be used, else why not.
std::string dbReady(App& a);
// Creates the database when missing; "" or the error. `created`, when given,
// tells whether this call made it.
std::string createDB(App& a, const std::string& name, bool* created = nullptr);
// Dumps one database into `folder`; the dump's path, with `err` set on failure.
std::string dumpDB(App& a, const std::string& name, const std::string& folder, std::string& err);
