// One statement's result as the SQL consoles answer it: the statement, its
// column names, its rows (a cell is a text or SQL NULL) and whether rows past
// the limit were dropped.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

using Cell = std::optional<std::string>;  // nullopt is SQL NULL

struct ResultSet {
  std::string Statement;
  std::vector<std::string> Columns;
  std::vector<std::vector<Cell>> Rows;
  bool More = false;
};

nlohmann::ordered_json cellJson(const Cell& c);
// statement (left out when empty), columns, rows, more (left out when false).
nlohmann::ordered_json resultSetJson(const ResultSet& s);
