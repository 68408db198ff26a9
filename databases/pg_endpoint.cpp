// The pg endpoint: every request of the PostgreSQL manager page under /api/pg/.
#include <chrono>

#include "core/app.h"
#include "core/json.h"
#include "core/routes.h"
#include "core/text.h"
#include "databases/pg.h"

namespace {
// JSON bodies are small; the SQL console's text is the largest of them.
constexpr size_t kMaxBody = 32 << 20;

// Gathers the body chunk by chunk and refuses it once the total would pass kMaxBody: a body of
// exactly 32 << 20 bytes is kept, and one byte more sets tooBig and makes the sink answer false.
// Only a body within the cap is parsed, and only as a JSON object.
std::string readBody(const Request& r, Json& out) {
  std::string body;
  bool tooBig = false;
  r.readBody([&](const char* p, size_t n) {
    if (body.size() + n > kMaxBody) {
      tooBig = true;
      return false;
    }
    body.append(p, n);
    return true;
  });
  if (tooBig) return "the request is too large";
  return parseJsonObjectBody(body, out);
}

// A member holding an object of texts or nulls (a row's key or values).
void readValueMap(const Json& obj, const std::string& key, std::map<std::string, PgValue>& out, std::string& err) {
  // A missing or null member leaves out untouched. Only the first fault is written to err, so an
  // error already set by the caller stands.
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return;
  if (!v->is_object()) {
    if (err.empty()) err = "json: cannot unmarshal " + jsonTypeName(*v) + " into field " + key + " of type map";
    return;
  }
  // A cell that is neither null nor text records an error but the loop goes on, so the other cells
  // still reach out. For example, {"id": 5} gives "cannot unmarshal number into field Key of type
  // string".
  for (auto& [name, cell] : v->items()) {
    if (cell.is_null()) out[name] = std::nullopt;
    else if (cell.is_string()) out[name] = cell.get<std::string>();
    else if (err.empty())
      err = "json: cannot unmarshal " + jsonTypeName(cell) + " into field " + key + " of type string";
  }
}

// A missing or unparsable parameter reads as 0, so page=abc and no page at all both give 0.
long long queryInt(const Request& r, const std::string& key) {
  long long n = 0;
  return parseInt64(r.query(key), n) ? n : 0;
}

// On an error the value is dropped and only the message is sent.
ApiResult done(const std::string& err, Json value) {
  return err.empty() ? ApiResult::ok(std::move(value)) : ApiResult::fail(err);
}

ApiResult getRequest(App& a, const Request& r, const std::string& sub) {
  std::string db = r.query("db");
  Json out;
  // An empty sub-path is the same as "server", so /api/pg/ alone returns the overview.
  if (sub == "" || sub == "server") {
    std::string err = pgOverview(a, out);
    return done(err, out);
  }
  if (sub == "structure") {
    std::string err = pgStructure(a, db, r.query("schema"), r.query("table"), out);
    return done(err, out);
  }
  if (sub == "roles") {
    std::string err = pgRoles(a, out);
    return done(err, out);
  }
  if (sub == "tables") {
    std::string err = pgTables(a, db, out);
    return done(err, out);
  }
  if (sub == "rows") {
    // The sort is descending only when desc is exactly "1"; any other text, "true" included, means
    // ascending.
    std::string err = pgRows(a, db, r.query("schema"), r.query("table"), queryInt(r, "page"), queryInt(r, "per"),
                             r.query("order"), r.query("desc") == "1", r.query("search"), out);
    return done(err, out);
  }
  return ApiResult::fail("unknown request");
}

// A failure while running the text does not make the request fail: the sets read before the
// failing statement, the time and the error come back together. Only a bad body or empty text
// fails outright.
ApiResult sqlRequest(App& a, const Json& body) {
  std::string db, sql;
  FieldReader fr(body);
  fr.str("DB", db);
  fr.str("SQL", sql);
  if (!fr.err.empty()) return ApiResult::fail(fr.err);
  if (trimSpace(sql).empty()) return ApiResult::fail("type some SQL first");
  // An empty DB is allowed here, and pgConn then opens the postgres database.
  if (!db.empty() && !pgNameOK(db)) return ApiResult::fail("invalid database name");
  std::vector<PgSet> sets;
  // The time covers waiting for a pooled connection as well as the run and the session reset.
  auto t0 = std::chrono::steady_clock::now();
  std::string err = pgSQL(a, db, sql, sets);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  Json out = Json::object();
  out["sets"] = Json::array();
  for (auto& s : sets) out["sets"].push_back(resultSetJson(s));
  out["ms"] = (long long)ms;
  if (!err.empty()) out["error"] = err;
  return ApiResult::ok(std::move(out));
}

ApiResult rowRequest(App& a, const Json& body) {
  PgRowReq req;
  FieldReader fr(body);
  fr.str("DB", req.DB);
  fr.str("Schema", req.Schema);
  fr.str("Table", req.Table);
  fr.str("Action", req.Action);
  // Errors from the fields and from both maps meet in err, and the first of them is the one
  // reported.
  std::string err = fr.err;
  readValueMap(body, "Key", req.Key, err);
  readValueMap(body, "Values", req.Values, err);
  if (!err.empty()) return ApiResult::fail(err);
  // Unlike the console, a row change needs a database: an empty name fails pgNameOK.
  if (!pgNameOK(req.DB)) return ApiResult::fail("invalid database name");
  // Only the column names are checked for NUL here.
  for (auto* m : {&req.Key, &req.Values})
    for (auto& kv : *m)
      if (hasNul(kv.first)) return ApiResult::fail(kPgNulError);
  long long changed = 0;
  err = pgRowChange(a, req, changed);
  return done(err, Json{{"changed", changed}});
}

ApiResult dbRequest(App& a, const Json& body) {
  std::string action, name, newName, owner;
  FieldReader fr(body);
  fr.str("Action", action);
  fr.str("Name", name);
  fr.str("NewName", newName);
  fr.str("Owner", owner);
  if (!fr.err.empty()) return ApiResult::fail(fr.err);
  if (action == "create") return done(pgCreateDB(a, name, owner), okResp());
  if (action == "drop") return done(pgDropDB(a, name), okResp());
  if (action == "rename") return done(pgRenameDB(a, name, newName), okResp());
  // The dump is written under the application's backups/postgres directory, and the path is
  // returned to the page.
  if (action == "backup") {
    if (!pgNameOK(name)) return ApiResult::fail("invalid database name");
    std::string path;
    std::string err = pgDump(a, name, "", "", a.path("backups/postgres"), path);
    return done(err, Json{{"path", path}});
  }
  return ApiResult::fail("unknown action");
}

ApiResult roleRequest(App& a, const Json& body) {
  PgRoleReq req;
  FieldReader fr(body);
  fr.str("Action", req.Action);
  fr.str("Name", req.Name);
  fr.str("Password", req.Password);
  fr.str("DB", req.DB);
  fr.boolean("Super", req.Super);
  fr.boolean("Login", req.Login);
  fr.boolean("CreateDB", req.CreateDB);
  if (!fr.err.empty()) return ApiResult::fail(fr.err);
  return done(pgRoleChange(a, req), okResp());
}

// The body is handed to pgImport as a stream through the sink, capped at kPgImportLimit, and is
// not read into memory here first.
ApiResult importRequest(App& a, const Request& r) {
  std::string db = r.query("db");
  if (db.empty()) return ApiResult::fail("choose a database");
  std::string output;
  std::string err = pgImport(
      a, db, [&r](const std::function<bool(const char*, size_t)>& sink) { return r.readBody(sink); },
      kPgImportLimit, output);
  return done(err, Json{{"output", output}});
}

ApiResult pgEndpoint(App& a, const Request& r, const std::vector<std::string>& parts) {
  std::string sub = parts.size() > 1 ? parts[1] : "";
  std::string db = r.query("db");
  // The db parameter and every query parameter are checked once here, before any branch, so the
  // handlers below can use them directly.
  if (!db.empty() && !pgNameOK(db)) return ApiResult::fail("invalid database name");
  for (auto& kv : r.params)
    if (hasNul(kv.second)) return ApiResult::fail(kPgNulError);
  if (r.method == "GET") return getRequest(a, r, sub);
  // Import comes before the JSON body is read because it consumes the body itself.
  if (sub == "import") return importRequest(a, r);
  // Unknown POST paths are refused before any of the body is read.
  if (sub != "sql" && sub != "row" && sub != "db" && sub != "role") return ApiResult::fail("unknown request");
  Json body;
  std::string err = readBody(r, body);
  if (!err.empty()) return ApiResult::fail(err);
  if (sub == "sql") return sqlRequest(a, body);
  if (sub == "db") return dbRequest(a, body);
  if (sub == "role") return roleRequest(a, body);
  return rowRequest(a, body);
}
}  // namespace

static RouteRegistrar pgRoute("pg", true, pgEndpoint, {"import"});
