// Column output of the client: every cell but the last of its row is padded to
// the widest cell of its column plus two spaces, counted in characters; control
// characters in a cell show as escapes (see terminalCell).
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

using TableRows = std::vector<std::vector<std::string>>;

void table(const TableRows& rows);
void table(const TableRows& rows, std::ostream& out);
