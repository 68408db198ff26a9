/*
 * Runs SQL through the MariaDB command-line client for the studio and turns what comes back into
 * JSON. sqlSets starts the client in XML mode. A second thread feeds it the statements on standard
 * input while the calling thread parses result sets as they stream out. The exit status and error
 * text are collected afterwards. studioTables reads information_schema through runSQL. studioRows
 * first checks the table's columns through runSQL, then sends a count query and a page query
 * together through sqlSets. It expects the count as the first result set and the rows as the
 * second.
 */
#include "databases/studio.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <thread>

#include "core/app.h"
#include "core/json.h"
#include "core/text.h"
#include "databases/mariadb_runner.h"

namespace {

// The ERROR lines of the client's standard error, else all of it.
std::string clientError(const std::string& stderrText, const std::string& runFailure) {
  // When any line starts with ERROR, only those lines are kept and warnings or notes are dropped.
  // An empty standard error falls back to the failure text from ToolRun::finish.
  std::string all = trimSpace(stderrText);
  std::vector<std::string> errors;
  for (auto& line : split(all, "\n"))
    if (startsWith(line, "ERROR")) errors.push_back(line);
  if (!errors.empty()) return join(errors, "\n");
  return all.empty() ? runFailure : all;
}

}  // namespace

std::vector<ResultSet> sqlSets(App& a, const std::string& db, const std::string& sql, size_t limit, std::string& err) {
  // No client is started while dbReady reports a problem; the caller gets no sets and that text in
  // err.
  err = dbReady(a);
  if (!err.empty()) return {};
  std::vector<std::string> argv = clientArgv(a);
  // XML output is what parseResultXML reads, one document per result set.
  argv.push_back("--xml");
  argv.push_back("--default-character-set=utf8mb4");
  // Statements typed in the console must not run client commands (\! or tee)
  // as the panel's user.
  argv.push_back("--sandbox");
  // The database name is the client's positional argument, making it the current database; an
  // empty name leaves none selected.
  if (!db.empty()) argv.push_back(db);
  ToolRun run;
  // The run is cut off after 120 seconds.
  err = run.start(argv, dbEnv(a), true, true, std::chrono::seconds(120));
  if (!err.empty()) return {};
  // The text is written beside the reading, so neither pipe can fill up and stall the client.
  int in = run.in;
  // The writer thread now owns the descriptor and closes it itself; run no longer holds it.
  run.in = -1;
  std::thread writer([in, &sql] {
    size_t off = 0;
    while (off < sql.size()) {
      // Partial writes advance off, and EINTR retries. Any other error, or a zero write, stops
      // writing, but the close below still runs so the client sees the end of its input.
      ssize_t n = write(in, sql.data() + off, sql.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += size_t(n);
    }
    // Closing standard input lets the client finish once it has run the last statement.
    close(in);
  });
  int out = run.out;
  std::vector<ResultSet> sets = parseResultXML(
      [out](char* buf, size_t len) -> long {
        ssize_t n;
        while ((n = read(out, buf, len)) < 0 && errno == EINTR) {
        }
        return long(n);
      },
      limit);
  // Sets parsed before a failure are still returned alongside err, so a script that fails part-way
  // shows its earlier results.
  std::string failed = run.finish();
  writer.join();
  // Only the last 64 KiB of standard error are searched for ERROR lines.
  if (!failed.empty()) err = clientError(run.errTail(64 * 1024), failed);
  return sets;
}

nlohmann::ordered_json tableInfoJson(const TableInfo& t) {
  return Json{{"name", t.Name}, {"rows", t.Rows}, {"size", t.Size}, {"engine", t.Engine}, {"kind", t.Kind}};
}

std::vector<TableInfo> studioTables(App& a, const std::string& db, std::string& err) {
  // COALESCE turns the NULL row counts, sizes and engines that views report into 0 or "". The
  // database name goes in through sqlString, never as raw text.
  SqlRows rows = runSQL(a,
                        "SELECT table_name, COALESCE(table_rows,0), COALESCE(data_length+index_length,0), "
                        "COALESCE(engine,''), table_type FROM information_schema.tables WHERE table_schema=" +
                            sqlString(db) + " ORDER BY table_name",
                        err);
  std::vector<TableInfo> out;
  for (auto& r : rows) {
    // Rows with fewer than the five selected columns are skipped rather than indexed out of range.
    if (r.size() < 5) continue;
    // Any table_type containing VIEW, such as "VIEW" or "SYSTEM VIEW", counts as a view;
    // everything else is a table.
    out.push_back({r[0], atoiOrZero(r[1]), atoiOrZero(r[2]), r[3], contains(r[4], "VIEW") ? "view" : "table"});
  }
  // No tables may also mean no such database, which must not read as an empty one.
  if (out.empty() && err.empty() &&
      runSQL(a, "SELECT 1 FROM information_schema.schemata WHERE schema_name=" + sqlString(db), err).empty() &&
      err.empty())
    err = "no database called " + db;
  return out;
}

nlohmann::ordered_json studioRows(App& a, const std::string& db, const std::string& table, long long page,
                                  long long per, const std::string& order, bool desc, std::string& err) {
  SqlRows cols = runSQL(a,
                        "SELECT column_name, column_type, column_key FROM information_schema.columns WHERE "
                        "table_schema=" +
                            sqlString(db) + " AND table_name=" + sqlString(table) + " ORDER BY ordinal_position",
                        err);
  // per falls back to 50 outside 1..500, and a negative page becomes 0. This happens before the
  // error check, so the JSON always carries the values actually used.
  if (per < 1 || per > 500) per = 50;
  if (page < 0) page = 0;
  if (!err.empty()) return nullptr;
  // An empty column list is taken to mean the table does not exist in that database.
  if (cols.empty()) {
    err = "no table called " + table + " in " + db;
    return nullptr;
  }
  Json columns = Json::array();
  std::vector<std::string> names;
  bool sortOK = false;
  for (auto& c : cols) {
    Json col{{"name", c[0]}, {"type", c.size() > 1 ? c[1] : ""}};
    if (c.size() > 2 && !c[2].empty()) col["key"] = c[2];
    columns.push_back(std::move(col));
    names.push_back(c[0]);
    // order is used only when it exactly matches a real column name, so arbitrary text never
    // reaches ORDER BY.
    if (c[0] == order) sortOK = true;
  }
  // Two statements in one run: result set 0 holds the count and result set 1 holds the page.
  std::string q = "SELECT COUNT(*) FROM " + sqlIdent(table) + ";\nSELECT * FROM " + sqlIdent(table);
  if (sortOK) q += " ORDER BY " + sqlIdent(order) + (desc ? " DESC" : "");
  long long offset;
  // For example, per 500 with page 2^62 overflows, so the offset becomes LLONG_MAX.
  if (__builtin_mul_overflow(per, page, &offset)) offset = LLONG_MAX;  // far past the end: no rows
  q += sprintf_(" LIMIT %lld OFFSET %lld;", per, offset);
  // Passing per as the row limit keeps the parser from holding more rows than one page.
  std::vector<ResultSet> sets = sqlSets(a, db, q, size_t(per), err);
  if (!err.empty()) return nullptr;
  long long total = 0;
  // A missing set, an empty set or a NULL first cell all leave total at 0.
  if (!sets.empty() && !sets[0].Rows.empty() && !sets[0].Rows[0].empty() && sets[0].Rows[0][0])
    total = atoiOrZero(*sets[0].Rows[0][0]);
  Json rows = Json::array();
  if (sets.size() > 1) {
    // Result cells are matched by column name, not position. The XML reader records columns in the
    // order their fields first appear, while rows here follow information_schema order. A name the
    // result lacks gives a null cell.
    std::map<std::string, size_t> pos;
    for (size_t i = 0; i < sets[1].Columns.size(); i++) pos.emplace(sets[1].Columns[i], i);
    for (auto& r : sets[1].Rows) {
      Json row = Json::array();
      for (auto& n : names) {
        auto p = pos.find(n);
        row.push_back(p != pos.end() && p->second < r.size() ? cellJson(r[p->second]) : Json(nullptr));
      }
      rows.push_back(std::move(row));
    }
  }
  return Json{{"columns", columns}, {"page", page}, {"per", per}, {"rows", rows}, {"total", total}};
}
