#include "cli/table.h"

#include <iostream>

#include "core/text.h"

namespace {
constexpr size_t kCellPadding = 2;

// Cells mostly come from the panel or from remote panels: a control character
// in one would reach the terminal as a command (or, a tab, break the columns).
TableRows safeCells(const TableRows& rows) {
  TableRows out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (auto& cell : row) cells.push_back(terminalCell(cell));
    out.push_back(std::move(cells));
  }
  return out;
}

}  // namespace

void table(const TableRows& rawRows, std::ostream& out) {
  TableRows rows = safeCells(rawRows);
  std::vector<size_t> widths;
  for (auto& row : rows)
    for (size_t c = 0; c + 1 < row.size(); c++) {
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], displayWidth(row[c]) + kCellPadding);
    }
  std::string text;
  for (auto& row : rows) {
    for (size_t c = 0; c < row.size(); c++) {
      text += row[c];
      if (c + 1 < row.size()) text.append(widths[c] - displayWidth(row[c]), ' ');
    }
    text += '\n';
  }
  out << text << std::flush;
}

void table(const TableRows& rows) { table(rows, std::cout); }
