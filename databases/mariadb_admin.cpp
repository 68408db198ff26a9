/*
 * Runs the panel's MariaDB administration through runSQL: listing databases with their table
 * counts, sizes and owning site, creating and dropping databases, and creating and listing users.
 * The create, drop and user functions check names with dbNameOK before putting them into SQL, and
 * each logs a line through the App when it succeeds.
 */
#include "databases/mariadb_admin.h"

#include <map>

#include "core/app.h"
#include "core/json.h"
#include "core/text.h"
#include "databases/databases.h"
#include "databases/mariadb_runner.h"
#include "sites/sites.h"

// The site key is written only for a database that a site claims, so unowned databases have no
// site field at all.
nlohmann::ordered_json dbInfoJson(const DbInfo& d) {
  Json j{{"name", d.Name}, {"tables", d.Tables}, {"size", d.Size}};
  if (!d.Site.empty()) j["site"] = d.Site;
  return j;
}

std::vector<DbInfo> databases(App& a, std::string& err) {
  // The LEFT JOIN keeps databases that have no tables, which then show 0 tables and, through
  // COALESCE, size 0.
  SqlRows rows = runSQL(a,
                        "SELECT s.schema_name, COUNT(t.table_name), COALESCE(SUM(t.data_length+t.index_length),0) "
                        "FROM information_schema.schemata s LEFT JOIN information_schema.tables t "
                        "ON t.table_schema=s.schema_name GROUP BY s.schema_name ORDER BY s.schema_name",
                        err);
  if (!err.empty()) return {};
  std::map<std::string, std::string> owner;
  // When two sites name the same database, the site read later by this loop overwrites the earlier
  // one as its owner.
  for (auto& [site, meta] : loadMeta(a))
    if (!meta.DB.empty()) owner[meta.DB] = site;
  std::vector<DbInfo> out;
  for (auto& r : rows) {
    // Rows with fewer than three columns and databases hiddenDB rejects are left out of the list.
    if (r.size() < 3 || hiddenDB(r[0])) continue;
    DbInfo d{r[0], atoiOrZero(r[1]), atoiOrZero(r[2]), ""};
    auto o = owner.find(d.Name);
    if (o != owner.end()) d.Site = o->second;
    out.push_back(d);
  }
  return out;
}

std::string createDB(App& a, const std::string& name, bool* created) {
  if (!dbNameOK(name)) return "database names can use letters, numbers and _ only";
  std::string err;
  // Without IF NOT EXISTS the server itself says whether the database was
  // there already (error 1007), with no moment between a look and the create.
  runSQL(a, "CREATE DATABASE " + sqlIdent(name) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", err);
  // An existing database is not an error: it returns "" with *created set to false, while any
  // other error is returned as is.
  bool existed = contains(err, "ERROR 1007 (");
  if (existed) err.clear();
  if (!err.empty()) return err;
  if (created) *created = !existed;
  a.log("mysql", "ok", "Created database " + name + ".");
  return "";
}

std::string dropDB(App& a, const std::string& name) {
  if (!dbNameOK(name) || hiddenDB(name)) return "invalid database name";
  std::string err;
  // A dump of the database is taken before the drop, and its file is logged only when the dump
  // reported no error.
  std::string file = dumpDB(a, name, a.path("backups/databases/before-delete"), err);
  if (err.empty()) a.log("mysql", "info", "Saved a backup before deleting: " + file);
  runSQL(a, "DROP DATABASE " + sqlIdent(name), err);
  if (!err.empty()) return err;
  a.log("mysql", "ok", "Deleted database " + name + ".");
  return "";
}

std::string createUser(App& a, const std::string& user, const std::string& password, const std::string& db) {
  if (!dbNameOK(user)) return "user names can use letters, numbers and _ only";
  std::string scope = "*.*";
  // An empty db or "*" grants on every database (*.*); any other value grants only on that
  // database.
  if (!db.empty() && db != "*") {
    if (!dbNameOK(db)) return "invalid database name";
    scope = "`" + db + "`.*";
  }
  std::string u = sqlString(user), p = sqlString(password);
  std::string text;
  for (const char* host : {"'localhost'", "'127.0.0.1'"})
    text += "CREATE USER IF NOT EXISTS " + u + "@" + host + " IDENTIFIED BY " + p + "; ";
  for (const char* host : {"'localhost'", "'127.0.0.1'"})
    text += "ALTER USER " + u + "@" + host + " IDENTIFIED BY " + p + "; ";
  for (const char* host : {"'localhost'", "'127.0.0.1'"})
    text += "GRANT ALL PRIVILEGES ON " + scope + " TO " + u + "@" + host + "; ";
  text += "FLUSH PRIVILEGES;";
  std::string err;
  // The text holds the password: it goes on standard input, never on a command line.
  runSQL(a, text, err, true);
  if (!err.empty()) return err;
  a.log("mysql", "ok", "User " + user + " can now use " + replaceAll(scope, "`", "") + ".");
  return "";
}

std::vector<std::string> users(App& a, std::string& err) {
  // The anonymous user and the listed system accounts are excluded, and DISTINCT merges one name
  // defined on several hosts.
  SqlRows rows = runSQL(a,
                        "SELECT DISTINCT User FROM mysql.user WHERE User<>'' AND User NOT IN "
                        "('mariadb.sys','mysql.sys','mysql.session','mysql.infoschema','PUBLIC') ORDER BY User",
                        err);
  std::vector<std::string> out;
  for (auto& r : rows)
    if (!r.empty()) out.push_back(r[0]);
  return out;
}
