// A relation's Structure tab in one answer: columns, indexes, constraints,
// sizes, comment and its DDL from pg_dump (or the view definition without it).
#include <regex>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "databases/pg.h"
#include "servers/servers.h"

namespace {
// pg_constraint contype letters paired with readable names.
const char* kConstraintTypes[][2] = {{"p", "primary key"}, {"u", "unique"},    {"f", "foreign key"}, {"c", "check"},
                                     {"x", "exclusion"},   {"t", "trigger"},   {"n", "not null"}};

// A letter not in the table gives "".
std::string constraintType(const std::string& letter) {
  for (auto& t : kConstraintTypes)
    if (letter == t[0]) return t[1];
  return "";
}
}  // namespace

// Drops pg_dump's comment lines, SET and set_config lines, psql backslash commands and leading
// blank lines; any lines after the first kept one stay as they are.
std::string cleanDDL(const std::string& s) {
  std::string kept;
  bool any = false;
  for (auto& line : split(s, "\n")) {
    std::string t = trimSpace(line);
    if ((t.empty() && !any) || startsWith(t, "--") || startsWith(t, "SET ") ||
        startsWith(t, "SELECT pg_catalog.set_config") || startsWith(t, "\\"))
      continue;
    any = true;
    kept += line + "\n";
  }
  // Three or more newlines (two blank lines or more) become two, leaving a single blank line.
  static const std::regex blankRuns("\n{3,}");
  return trimSpace(std::regex_replace(kept, blankRuns, "\n\n"));
}

std::string pgStructure(App& a, const std::string& db, const std::string& schemaIn, const std::string& table,
                        Json& out) {
  // Everything below names the relation as public's when no schema is given;
  // the column lookup must look there too, or no such relation is ever found.
  std::string schema = schemaIn.empty() ? "public" : schemaIn;
  std::vector<PgColumn> cols;
  std::string kind;
  std::string err = pgColumns(a, db, schema, table, cols, kind);
  if (!err.empty()) return err;
  // The quoted name travels as a parameter, so no setting of the database
  // (such as standard_conforming_strings off) can change how it is read.
  std::string rel = "$1::regclass";
  std::vector<PgValue> relArg = {pgTable(schema, table)};
  // Each query may use $1 several times, but relArg sends it once.
  PgSet idx, con, size;
  // Indexes come primary first, then by name.
  err = pgQuery(a, db,
                "SELECT i.relname, pg_get_indexdef(x.indexrelid), x.indisprimary, x.indisunique, "
                "pg_relation_size(x.indexrelid)\n\t\tFROM pg_index x JOIN pg_class i ON i.oid=x.indexrelid WHERE "
                "x.indrelid=" + rel + " ORDER BY x.indisprimary DESC, i.relname",
                relArg, idx);
  if (!err.empty()) return err;
  err = pgQuery(a, db,
                "SELECT conname, contype::text, pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid=" + rel +
                    " ORDER BY contype, conname",
                relArg, con);
  if (!err.empty()) return err;
  // Sizes are optional: a failure here is kept in sizeErr and only leaves the size fields out.
  std::string sizeErr = pgQuery(a, db,
                                "SELECT pg_total_relation_size(" + rel + "), pg_relation_size(" + rel +
                                    "), GREATEST(reltuples,0)::bigint, COALESCE(obj_description(" + rel +
                                    "),'') FROM pg_class WHERE oid=" + rel,
                                relArg, size);

  Json colsJ = Json::array();
  for (auto& c : cols) colsJ.push_back(pgColumnJson(c));
  // indexes and constraints start as null and stay null when no rows come back.
  out = {{"columns", std::move(colsJ)}, {"kind", kind}, {"indexes", nullptr}, {"constraints", nullptr}};
  for (auto& r : idx.Rows)
    out["indexes"].push_back({{"name", val(r[0])},
                              {"def", val(r[1])},
                              {"primary", val(r[2]) == "true"},
                              {"unique", val(r[3]) == "true"},
                              {"size", atoiOrZero(val(r[4]))}});
  for (auto& r : con.Rows)
    out["constraints"].push_back({{"name", val(r[0])}, {"type", constraintType(val(r[1]))}, {"def", val(r[2])}});
  if (sizeErr.empty() && !size.Rows.empty()) {
    auto& r = size.Rows[0];
    out["totalSize"] = atoiOrZero(val(r[0]));
    out["dataSize"] = atoiOrZero(val(r[1]));
    out["rows"] = atoiOrZero(val(r[2]));
    out["comment"] = val(r[3]);
  }
  // When the tool exists, the DDL is a schema-only pg_dump of just this relation; if that dump
  // fails the answer simply has no ddl.
  std::string dump = pgTool("pg_dump");
  if (!dump.empty() && fileExists(dump)) {
    std::string ddl;
    if (pgDumpBytes(a, db, schema, table, true, ddl).empty()) out["ddl"] = cleanDDL(ddl);
  } else if (kind == "v" || kind == "m") {
    PgSet v;
    if (pgQuery(a, db, "SELECT pg_get_viewdef(" + rel + ", true)", relArg, v).empty() && !v.Rows.empty())
      out["ddl"] = val(v.Rows[0][0]);
  }
  return "";
}
