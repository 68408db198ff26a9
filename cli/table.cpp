#include "cli/table.h"

#include <iostream>

#include "core/text.h"

namespace {
constexpr size_t kCellPadding = 2;
}

void table(const TableRows& rows, std::ostream& out) {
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
