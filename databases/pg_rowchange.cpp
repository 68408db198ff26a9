// Single-row inserts, updates and deletes: the statement is built from the
// relation's columns, every value travels as a parameter, and a change that
// would touch more than one row is rolled back.
#include <libpq-fe.h>

#include <set>

#include "core/text.h"
#include "databases/pg.h"

namespace {
// Fills sql and params for one row; skip is set when an update names no columns, and any non-empty
// return is a message for the user. Kind is the pg_class relkind: only ordinary ("r") and
// partitioned ("p") tables pass.
std::string buildRowStatement(const PgRowReq& req, const std::vector<PgColumn>& cols, const std::string& kind,
                              std::string& sql, std::vector<PgValue>& params, bool& skip) {
  if (kind != "r" && kind != "p")
    return sprintf_("%s is a view: change the table it reads from instead", req.Table.c_str());
  // names lets each requested column be checked against the relation; pk keeps the primary-key
  // columns in column order for the WHERE clause.
  std::set<std::string> names;
  std::vector<std::string> pk;
  for (auto& c : cols) {
    names.insert(c.Name);
    if (c.PK) pk.push_back(c.Name);
  }
  // std::map keeps the values sorted by name in byte order already.
  for (auto& kv : req.Values)
    if (!names.count(kv.first)) return "no column called " + kv.first;
  // Appends a value and returns its placeholder, numbered from 1 in the order added. An update of
  // a and b keyed by id gives a = $1, b = $2, id = $3.
  auto add = [&](const PgValue& v) {
    params.push_back(v);
    return "$" + std::to_string(params.size());
  };
  auto condition = [&](std::string& cond) -> std::string {
    // Without a primary key the row is found by its ctid, sent as text and cast to tid. A missing
    // or null key value is refused, not matched.
    if (pk.empty()) {
      auto it = req.Key.find("ctid");
      if (it == req.Key.end() || !it->second) return "the row's key is missing";
      cond = "ctid = " + add(it->second) + "::tid";
      return "";
    }
    std::vector<std::string> terms;
    for (auto& name : pk) {
      auto it = req.Key.find(name);
      if (it == req.Key.end() || !it->second) return sprintf_("the row's key (%s) is missing", name.c_str());
      terms.push_back(pgIdent(name) + " = " + add(it->second));
    }
    cond = join(terms, " AND ");
    return "";
  };
  std::string rel = pgTable(req.Schema, req.Table), cond, err;
  if (req.Action == "delete") {
    if (!(err = condition(cond)).empty()) return err;
    sql = "DELETE FROM " + rel + " WHERE " + cond;
  } else if (req.Action == "insert") {
    // An insert with no values still adds a row, filled entirely from column defaults.
    if (req.Values.empty()) {
      sql = "INSERT INTO " + rel + " DEFAULT VALUES";
      return "";
    }
    std::vector<std::string> cs, ps;
    for (auto& kv : req.Values) {
      cs.push_back(pgIdent(kv.first));
      ps.push_back(add(kv.second));
    }
    sql = "INSERT INTO " + rel + " (" + join(cs, ", ") + ") VALUES (" + join(ps, ", ") + ")";
  } else if (req.Action == "update") {
    if (req.Values.empty()) {
      // An update with nothing to set becomes no statement at all; the caller then returns success
      // with zero rows changed.
      skip = true;
      return "";
    }
    std::vector<std::string> sets;
    for (auto& kv : req.Values) sets.push_back(pgIdent(kv.first) + " = " + add(kv.second));
    if (!(err = condition(cond)).empty()) return err;
    sql = "UPDATE " + rel + " SET " + join(sets, ", ") + " WHERE " + cond;
  } else {
    return "unknown action";
  }
  return "";
}
}  // namespace

std::string pgRowStatement(const PgRowReq& req, const std::vector<PgColumn>& cols, const std::string& kind,
                           std::string& sql, std::vector<PgValue>& params, bool& skip) {
  // Outputs are reset first and cleared again on error, so a caller never gets a half-built
  // statement or stale parameters.
  sql.clear();
  params.clear();
  skip = false;
  std::string err = buildRowStatement(req, cols, kind, sql, params, skip);
  if (!err.empty()) {
    sql.clear();
    params.clear();
  }
  return err;
}

std::string pgRowChange(App& a, const PgRowReq& req, long long& changed) {
  changed = 0;
  std::vector<PgColumn> cols;
  std::string kind, sql;
  // The columns and relkind are read from the database on every call, so the statement matches the
  // relation as it is now.
  std::string err = pgColumns(a, req.DB, req.Schema, req.Table, cols, kind);
  if (!err.empty()) return err;
  std::vector<PgValue> params;
  bool skip = false;
  err = pgRowStatement(req, cols, kind, sql, params, skip);
  if (!err.empty() || skip) return err;

  // One deadline covers the lease, BEGIN, the statement and COMMIT together.
  auto deadline = PgClock::now() + kPgQueryLimit;
  PgLease lease;
  err = pgLease(a, req.DB, deadline, lease);
  if (!err.empty()) return err;
  auto noop = [](PGresult*) {};
  // Whatever way this ends without a commit, the transaction is undone; a
  // connection that can't be brought back to idle is closed by its lease.
  auto rollback = [&] { pgRun(lease.c, "ROLLBACK", nullptr, false, deadline, noop); };
  err = pgRun(lease.c, "BEGIN", nullptr, false, deadline, noop);
  if (!err.empty()) return err;
  long long n = 0;
  // n is the row count the server reports for the command; a result of any other status leaves it
  // 0.
  err = pgRun(lease.c, sql, &params, false, deadline, [&](PGresult* r) {
    if (PQresultStatus(r) == PGRES_COMMAND_OK) n = atoiOrZero(PQcmdTuples(r));
  });
  if (!err.empty()) {
    rollback();
    return err;
  }
  // Inserts are exempt, since they add exactly the one row built. An update or delete whose
  // condition matched, say, 2 rows is rolled back and reported.
  if (req.Action != "insert" && n > 1) {
    rollback();
    return sprintf_("this would change %lld rows, so nothing was changed", n);
  }
  err = pgRun(lease.c, "COMMIT", nullptr, false, deadline, noop);
  changed = n;
  return err;
}
