#include "core/app.h"
#include "core/http_server.h"
#include "core/routes.h"
#include "databases/databases.h"

// The daily backups come with the MariaDB tools; until then the timer only
// waits for quit.
void autoBackups(App& a) { a.quit.wait(); }

// The MariaDB tools come with the database tools too.
std::string dbReady(App&) { return "the database tools aren't available in this build"; }
std::string createDB(App& a, const std::string&) { return dbReady(a); }
std::string dumpDB(App& a, const std::string&, const std::string&, std::string& err) {
  err = dbReady(a);
  return "";
}
