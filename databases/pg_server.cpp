// The server overview and the database actions: create, delete (always after
// a backup) and rename. Everything runs on the maintenance database.
#include <thread>

#include "core/app.h"
#include "core/json.h"
#include "core/text.h"
#include "databases/pg.h"
#include "servers/servers.h"

// The maintenance database is asked twice: once for the server row, then for one row per
// non-template database. Either failure returns its error with out untouched.
std::string pgOverview(App& a, Json& out) {
  PgSet server, dbs;
  std::string err = pgQuery(a, "postgres",
                            "SELECT version(), current_setting('data_directory'), pg_postmaster_start_time()::text, "
                            "current_setting('max_connections'), (SELECT count(*) FROM pg_stat_activity)::text",
                            {}, server);
  if (!err.empty()) return err;
  // A database the connection may not CONNECT to reports size 0, so pg_database_size can't fail
  // the whole list.
  err = pgQuery(a, "postgres",
                "SELECT d.datname, pg_get_userbyid(d.datdba), pg_encoding_to_char(d.encoding), d.datcollate,\n"
                "\t\tCASE WHEN has_database_privilege(d.datname,'CONNECT') THEN pg_database_size(d.datname) ELSE 0 END,\n"
                "\t\t(SELECT count(*) FROM pg_stat_activity s WHERE s.datname=d.datname)\n"
                "\t\tFROM pg_database d WHERE NOT d.datistemplate ORDER BY d.datname",
                {}, dbs);
  if (!err.empty()) return err;
  Json list = Json::array();
  for (auto& r : dbs.Rows)
    list.push_back({{"name", val(r[0])},
                    {"owner", val(r[1])},
                    {"encoding", val(r[2])},
                    {"collate", val(r[3])},
                    {"size", atoiOrZero(val(r[4]))},
                    {"conns", atoiOrZero(val(r[5]))}});
  // The port comes from the panel's settings, so it is present even if the server row comes back
  // empty.
  out = {{"databases", std::move(list)}, {"port", pgPort(a.S())}};
  if (!server.Rows.empty()) {
    auto& r = server.Rows[0];
    out["version"] = val(r[0]);
    out["dataDir"] = val(r[1]);
    out["started"] = val(r[2]);
    out["maxConns"] = val(r[3]);
    // maxConns and conns stay as the server's text, unlike the per-database numbers above.
    out["conns"] = val(r[4]);
  }
  return "";
}

std::string pgCreateDB(App& a, const std::string& name, const std::string& owner) {
  if (!pgNameOK(name)) return "use letters, numbers and _ for the database name (it can't start with a number)";
  // Building from template0 is what allows UTF8 whatever encoding template1 has.
  std::string sql = "CREATE DATABASE " + pgIdent(name) + " ENCODING 'UTF8' TEMPLATE template0";
  if (!owner.empty()) {
    if (!pgNameOK(owner)) return "invalid owner";
    sql += " OWNER " + pgIdent(owner);
  }
  PgSet s;
  std::string err = pgQuery(a, "postgres", sql, {}, s);
  if (!err.empty()) return err;
  a.log("postgres", "ok", "PostgreSQL database " + name + " created.");
  return "";
}

std::string pgDropDB(App& a, const std::string& name) {
  // The maintenance database is refused before any backup runs.
  if (name == "postgres") return "the postgres database can't be deleted";
  if (!pgNameOK(name)) return "invalid database name";
  std::string path;
  // The backup comes first; if it fails the database stays and the error says why.
  std::string err = pgDump(a, name, "", "", a.path("backups/postgres"), path);
  if (!err.empty()) return sprintf_("couldn't back up %s before deleting it: %s", name.c_str(), err.c_str());
  a.log("postgres", "info", "Backup saved before deleting: " + path);
  pgForget(name);
  PgSet s;
  // FORCE has the server end any remaining sessions on the database before dropping it.
  err = pgQuery(a, "postgres", "DROP DATABASE " + pgIdent(name) + " WITH (FORCE)", {}, s);
  if (!err.empty()) return err;
  a.log("postgres", "ok", "PostgreSQL database " + name + " deleted.");
  return "";
}

std::string pgRenameDB(App& a, const std::string& from, const std::string& to) {
  if (!pgNameOK(from) || !pgNameOK(to) || from == "postgres") return "invalid database name";
  pgForget(from);
  PgSet s;
  // Other sessions on the source database are ended; this session is excluded by pid. The result
  // is not checked, since the loop below tries regardless.
  pgQuery(a, "postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname=$1 AND pid<>pg_backend_pid()",
          {from}, s);
  // Ended sessions take a moment to go; until they have, the server refuses the rename.
  std::string err;
  // Up to 25 tries 200 ms apart, about 5 s. Success or any other error stops early; after the last
  // try, its error is returned.
  for (int i = 0; i < 25; i++) {
    err = pgQuery(a, "postgres", "ALTER DATABASE " + pgIdent(from) + " RENAME TO " + pgIdent(to), {}, s);
    if (!contains(err, "is being accessed by other users")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return err;
}
