/*
 * Converts a ResultSet to JSON for the SQL consoles: each row becomes an array of cells, with SQL
 * NULL as JSON null and every other value as a string.
 */
#include "databases/db_result.h"

#include "core/json.h"

nlohmann::ordered_json cellJson(const Cell& c) { return c ? Json(*c) : Json(nullptr); }

nlohmann::ordered_json resultSetJson(const ResultSet& s) {
  Json j = Json::object();
  if (!s.Statement.empty()) j["statement"] = s.Statement;
  j["columns"] = Json::array();
  for (auto& c : s.Columns) j["columns"].push_back(c);
  Json rows = Json::array();
  for (auto& r : s.Rows) {
    Json row = Json::array();
    for (auto& c : r) row.push_back(cellJson(c));
    rows.push_back(std::move(row));
  }
  j["rows"] = std::move(rows);
  if (s.More) j["more"] = true;
  return j;
}
