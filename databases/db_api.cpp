// The "db" and "studio" routes: databases, accounts, backups and imports, and
// the studio's table list, row pages and SQL console. Every action runs inside
// its request and answers when the work is done.
#include <chrono>

#include "core/app.h"
#include "core/json.h"
#include "core/routes.h"
#include "core/text.h"
#include "databases/databases.h"
#include "databases/mariadb_admin.h"
#include "databases/mariadb_dumps.h"
#include "databases/mariadb_runner.h"
#include "databases/studio.h"

namespace {

// Turns the "" convention of the database helpers into a success reply, and any other text into a
// failure carrying it.
ApiResult done(const std::string& err) { return err.empty() ? ApiResult::ok(okResp()) : ApiResult::fail(err); }

// The body of a database action; keys match without regard to case.
struct DbAction {
  std::string Action, Name, User, Password;
};

// Missing keys leave their fields empty; a malformed body, or any error FieldReader records, comes
// back here, and no action runs.
std::string readAction(const Request& r, DbAction& d) {
  Json j;
  std::string err = parseJsonObjectBody(r.body(), j);
  if (!err.empty()) return err;
  FieldReader f(j);
  f.str("Action", d.Action);
  f.str("Name", d.Name);
  f.str("User", d.User);
  f.str("Password", d.Password);
  return f.err;
}

// Dispatches on Action by exact string comparison; each helper's result goes through done, so only
// backup answers with data (the dump's path).
ApiResult dbAction(App& a, const Request& r) {
  DbAction d;
  std::string err = readAction(r, d);
  if (!err.empty()) return ApiResult::fail(err);
  if (d.Action == "create") return done(createDB(a, d.Name));
  if (d.Action == "drop") return done(dropDB(a, d.Name));
  if (d.Action == "user") {
    // size() counts bytes, not characters.
    if (d.Password.size() < 4) return ApiResult::fail("use a password of at least 4 characters");
    return done(createUser(a, d.User, d.Password, d.Name));
  }
  if (d.Action == "backup") {
    // Checked here because dumpDB gets the name as it is; the dump goes to backups/databases under
    // the app's path.
    if (!dbNameOK(d.Name)) return ApiResult::fail("invalid database name");
    // err is still "" after readAction succeeded, so any text in it afterwards comes from dumpDB.
    std::string file = dumpDB(a, d.Name, a.path("backups/databases"), err);
    if (!err.empty()) return ApiResult::fail(err);
    a.log("mysql", "ok", "Backup saved: " + file);
    return ApiResult::ok(Json{{"file", file}});
  }
  if (d.Action == "backupall") return done(backupAll(a));
  return ApiResult::fail("unknown action");
}

// The name comes from the query string because the body is the SQL itself; readiness is checked
// before any of it is read, and importSQL pulls the body in chunks through readBody.
ApiResult importRoute(App& a, const Request& r) {
  std::string name = r.query("name");
  if (!dbNameOK(name)) return ApiResult::fail("database names can use letters, numbers and _ only");
  std::string err = dbReady(a);
  if (!err.empty()) return ApiResult::fail(err);
  return done(importSQL(a, name, [&r](const ChunkSink& sink) { return r.readBody(sink); }));
}

// GET lists users for db/users and databases for any other sub-path; every other method goes to
// import or an action. The err filled by the listing decides the reply, and the list is dropped on
// failure.
ApiResult dbRoute(App& a, const Request& r, const std::vector<std::string>& parts) {
  std::string sub = parts.size() > 1 ? parts[1] : "";
  if (r.method == "GET") {
    std::string err;
    Json out = Json::array();
    if (sub == "users") {
      for (auto& u : users(a, err)) out.push_back(u);
    } else {
      for (auto& d : databases(a, err)) out.push_back(dbInfoJson(d));
    }
    return err.empty() ? ApiResult::ok(out) : ApiResult::fail(err);
  }
  if (sub == "import") return importRoute(a, r);
  return dbAction(a, r);
}

ApiResult studioGet(App& a, const Request& r, const std::vector<std::string>& parts) {
  std::string db = r.query("db");
  if (!dbNameOK(db)) return ApiResult::fail("choose a database");
  std::string err;
  if (parts.size() > 1 && parts[1] == "rows") {
    // Missing or unparsable page and per become 0 through atoiOrZero; studioRows gets them as they
    // come.
    long long page = atoiOrZero(r.query("page")), per = atoiOrZero(r.query("per"));
    // desc is true only for exactly "1".
    Json out = studioRows(a, db, r.query("table"), page, per, r.query("order"), r.query("desc") == "1", err);
    return err.empty() ? ApiResult::ok(out) : ApiResult::fail(err);
  }
  Json out = Json::array();
  for (auto& t : studioTables(a, db, err)) out.push_back(tableInfoJson(t));
  return err.empty() ? ApiResult::ok(out) : ApiResult::fail(err);
}

// The console answers every run with success: SQL and readiness errors
// travel in `error`, beside the sets that ran before them.
ApiResult studioConsole(App& a, const Request& r) {
  Json j;
  std::string err = parseJsonObjectBody(r.body(), j);
  std::string db, sql;
  // A body error skips field reading but still reaches the failure check below.
  if (err.empty()) {
    FieldReader f(j);
    f.str("DB", db);
    f.str("SQL", sql);
    err = f.err;
  }
  if (!err.empty()) return ApiResult::fail(err);
  // An empty DB is let through; any other must pass dbNameOK.
  if (!db.empty() && !dbNameOK(db)) return ApiResult::fail("invalid database name");
  if (trimSpace(sql).empty()) return ApiResult::fail("type some SQL first");
  auto t0 = std::chrono::steady_clock::now();
  std::vector<ResultSet> sets = sqlSets(a, db, sql, 1000, err);
  // ms times the whole sqlSets call, including a run that ends in an error.
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  Json out = Json::object();
  if (!err.empty()) out["error"] = err;
  out["ms"] = ms;
  out["sets"] = Json::array();
  for (auto& s : sets) out["sets"].push_back(resultSetJson(s));
  return ApiResult::ok(out);
}

ApiResult studioRoute(App& a, const Request& r, const std::vector<std::string>& parts) {
  return r.method == "GET" ? studioGet(a, r, parts) : studioConsole(a, r);
}

RouteRegistrar dbReg("db", true, dbRoute, {"import"});
RouteRegistrar studioReg("studio", true, studioRoute);

}  // namespace
