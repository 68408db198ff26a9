// db: the MariaDB databases of the panel from the terminal: list, create,
// drop, back up, import, list tables and run SQL.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "cli/answers.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/table.h"
#include "core/json.h"
#include "core/text.h"

namespace {

const char* kDbWords = "db commands: list, create, drop, backup, import, tables, query";

std::string usage(const std::string& what) { return "usage: wendlor db " + what; }

std::string listDatabases(cliClient& c) {
  std::vector<Json> list;
  std::string err = fetchList(c, "db", list);
  if (!err.empty()) return err;
  TableRows rows = {{"DATABASE", "TABLES", "SIZE", "SITE"}};
  for (auto& d : list)
    rows.push_back({textOf(d, "name"), std::to_string(numberOf(d, "tables")), humanSize(numberOf(d, "size")),
                    textOf(d, "site")});
  table(rows);
  return "";
}

// create, drop and backup: one action on one database.
std::string databaseAction(cliClient& c, const std::string& word, const CliWords& args) {
  // args[0] is the subcommand word itself, so the database name is args[1].
  if (args.size() < 2) return usage(word + " <name>");
  const std::string& name = args[1];
  // A refused drop returns "", so the command ends without an error line. confirm also passes
  // without asking on -y, --yes or WENDLOR_YES.
  if (word == "drop" && !confirm("Delete the database " + name + " and everything in it?")) return "";
  Json answer;
  std::string err = c.post("db", Json{{"Action", word}, {"Name", name}}, &answer);
  if (!err.empty()) return err;
  // Only an answer that names a file prints a line; the other actions print nothing when they
  // succeed.
  std::string file = textOf(answer, "file");
  if (!file.empty()) std::cout << "Saved: " << terminalLines(file) << std::endl;
  return "";
}

std::string importFile(cliClient& c, const CliWords& args) {
  if (args.size() < 3) return usage("import <name> <file.sql>");
  // The unique_ptr closes the file on every return, the error returns below included.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(args[2].c_str(), "rb"), std::fclose);
  struct stat st {};
  if (!f || fstat(fileno(f.get()), &st) != 0) return "open " + args[2] + ": " + std::strerror(errno);
  // A directory is refused here with EISDIR's text rather than being sent as a body.
  if (S_ISDIR(st.st_mode)) return "read " + args[2] + ": " + std::strerror(EISDIR);
  // Only a regular file's size is known ahead; a pipe (<(zcat dump.sql.gz),
  // /dev/stdin) is read to its end.
  long long size = S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
  // The name travels as a query value, so "my db" is sent as "my+db".
  return c.postFile("db/import?name=" + queryEscape(args[1]), f.get(), size);
}

std::string listTables(cliClient& c, const CliWords& args) {
  if (args.size() < 2) return usage("tables <name>");
  std::vector<Json> list;
  std::string err = fetchList(c, "studio?db=" + queryEscape(args[1]), list);
  if (!err.empty()) return err;
  TableRows rows = {{"TABLE", "ROWS (about)", "SIZE", "ENGINE"}};
  for (auto& t : list)
    rows.push_back({textOf(t, "name"), std::to_string(numberOf(t, "rows")), humanSize(numberOf(t, "size")),
                    textOf(t, "engine")});
  table(rows);
  return "";
}

// A cell on one line: NULL for SQL NULL, tabs and line feeds as spaces.
std::string cellText(const Json& v) {
  if (v.is_null()) return "NULL";
  // A non-text value, such as 42 or true, prints as its JSON text.
  std::string s = v.is_string() ? v.get<std::string>() : v.dump();
  for (char& ch : s)
    if (ch == '\t' || ch == '\n') ch = ' ';
  return s;
}

void printResultSet(const Json& set) {
  // rows(1) creates the header row that the column names fill. A row that is not an array still
  // adds an empty line, so the table agrees with the count printed below.
  TableRows rows(1);
  std::vector<Json> columns, values;
  // The decoder errors are not checked here: a member that is not a list just gives no columns or
  // rows.
  memberList(set, "columns", columns);
  for (auto& col : columns) rows[0].push_back(cellText(col));
  memberList(set, "rows", values);
  for (auto& r : values) {
    std::vector<std::string> row;
    if (r.is_array())
      for (auto& cell : r) row.push_back(cellText(cell));
    rows.push_back(std::move(row));
  }
  table(rows);
  std::cout << "(" << values.size() << " rows)\n" << std::endl;
}

std::string runSQL(cliClient& c, const CliWords& args) {
  if (args.size() < 3) return usage("query <name> \"SELECT …\"");
  // Every word after the name is joined with single spaces, so an unquoted query such as db query
  // shop SELECT 1 reaches the panel as "SELECT 1".
  std::string sql = join(CliWords(args.begin() + 2, args.end()), " ");
  Json answer;
  std::string err = c.post("studio", Json{{"DB", args[1]}, {"SQL", sql}}, &answer);
  if (!err.empty()) return err;
  std::vector<Json> sets;
  err = memberList(answer, "sets", sets);
  if (!err.empty()) return err;
  for (auto& set : sets) printResultSet(set);
  // All result sets in the answer are printed first. Any error text in the same answer then
  // becomes the command's error.
  return textOf(answer, "error");
}

}  // namespace

std::string cliDb(cliClient& c, const CliWords& args) {
  // With no subcommand, the databases are listed, and "sql" works like query. Any other word
  // returns the list of subcommands as the error, which prints after "wendlor: " with exit status
  // 1.
  std::string word = args.empty() ? "list" : args[0];
  if (word == "list") return listDatabases(c);
  if (word == "create" || word == "drop" || word == "backup") return databaseAction(c, word, args);
  if (word == "import") return importFile(c, args);
  if (word == "tables") return listTables(c, args);
  if (word == "query" || word == "sql") return runSQL(c, args);
  return kDbWords;
}
