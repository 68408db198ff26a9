// The SQL studio of MariaDB: the client's XML output read as it streams, the
// console that keeps every result set, the table list and the paged rows.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <vector>

#include "databases/db_result.h"

struct App;

// Reads up to `len` bytes into `buf`; 0 at the end, below 0 on an error.
using ByteSource = std::function<long(char* buf, size_t len)>;

// Reads the client's --xml output: one document per result set, read
// leniently (unknown entities kept, a cut-off document ends the reading).
// At most `limit` rows are kept per set, and rows whose cells would take the
// kept text past `maxBytes` are dropped like rows past the limit (`More`), so
// a page of huge values can't exhaust memory. Never fails.
constexpr size_t kResultBytes = 64u << 20;
std::vector<ResultSet> parseResultXML(const ByteSource& src, size_t limit, size_t maxBytes = kResultBytes);

// Runs `sql` (given whole on standard input) with `db` as the current
// database ("" for none); the sets read, with `err` set when the run failed.
std::vector<ResultSet> sqlSets(App& a, const std::string& db, const std::string& sql, size_t limit, std::string& err);

// One table or view of a database.
struct TableInfo {
  std::string Name;
  long long Rows = 0, Size = 0;
  std::string Engine, Kind;  // Kind: "table" or "view"
};
nlohmann::ordered_json tableInfoJson(const TableInfo& t);
std::vector<TableInfo> studioTables(App& a, const std::string& db, std::string& err);

// One page of a table's rows: {columns, page, per, rows, total}, or `err`.
nlohmann::ordered_json studioRows(App& a, const std::string& db, const std::string& table, long long page,
                                  long long per, const std::string& order, bool desc, std::string& err);
