// Inside one database: the relations by schema, one relation's columns, and
// its rows page by page, sorted by a column and filtered by a search text.
#include <climits>

#include "core/json.h"
#include "core/text.h"
#include "databases/pg.h"

namespace {
// Relation kind letters as pg_class.relkind gives them; any other letter becomes "" in kindWord.
const char* kKindWords[][2] = {
    {"r", "table"}, {"v", "view"}, {"m", "matview"}, {"f", "foreign"}, {"p", "partitioned"}};

std::string kindWord(const std::string& letter) {
  for (auto& k : kKindWords)
    if (letter == k[0]) return k[1];
  return "";
}
}  // namespace

// Negative row estimates show as 0, and only tables, materialized and partitioned tables report a
// size; views and foreign tables report 0.
std::string pgTables(App& a, const std::string& db, Json& out) {
  PgSet rel, sch;
  std::string err = pgQuery(a, db,
                            "SELECT n.nspname, c.relname, c.relkind::text, GREATEST(c.reltuples,0)::bigint,\n"
                            "\t\tCASE WHEN c.relkind IN ('r','m','p') THEN pg_total_relation_size(c.oid) ELSE 0 END\n"
                            "\t\tFROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace\n"
                            "\t\tWHERE c.relkind IN ('r','v','m','f','p') AND n.nspname NOT IN "
                            "('pg_catalog','information_schema') AND n.nspname NOT LIKE 'pg_toast%'\n"
                            "\t\tORDER BY n.nspname, c.relname",
                            {}, rel);
  if (!err.empty()) return err;
  // Schemas are read apart from the relations so an empty schema still appears; "public" sorts
  // first, the rest by name.
  err = pgQuery(a, db,
                "SELECT nspname FROM pg_namespace WHERE nspname NOT IN ('pg_catalog','information_schema') AND "
                "nspname NOT LIKE 'pg_toast%' AND nspname NOT LIKE 'pg_temp%' ORDER BY nspname='public' DESC, nspname",
                {}, sch);
  if (!err.empty()) return err;
  Json tables = Json::array();
  for (auto& r : rel.Rows)
    tables.push_back({{"schema", val(r[0])},
                      {"name", val(r[1])},
                      {"kind", kindWord(val(r[2]))},
                      {"rows", atoiOrZero(val(r[3]))},
                      {"size", atoiOrZero(val(r[4]))}});
  Json schemas = Json::array();
  for (auto& r : sch.Rows) schemas.push_back(val(r[0]));
  out = {{"tables", std::move(tables)}, {"schemas", std::move(schemas)}};
  return "";
}

// Column facts come from the catalog, one row per live column in attnum order; every row repeats
// the relation kind, so `kind` ends with that value.
std::string pgColumns(App& a, const std::string& db, const std::string& schema, const std::string& table,
                      std::vector<PgColumn>& cols, std::string& kind) {
  cols.clear();
  kind.clear();
  PgSet s;
  // PK comes from the primary index's columns; Identity also covers generated columns and nextval
  // defaults, so serial columns count.
  std::string err = pgQuery(
      a, db,
      "SELECT a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull,\n"
      "\t\tCOALESCE(pg_get_expr(d.adbin, d.adrelid),''),\n"
      "\t\tCOALESCE(a.attnum = ANY(i.indkey), false),\n"
      "\t\t(a.attidentity <> '' OR a.attgenerated <> '' OR COALESCE(pg_get_expr(d.adbin, d.adrelid),'') LIKE "
      "'nextval(%'),\n"
      "\t\tCOALESCE(col_description(c.oid, a.attnum),''), c.relkind::text\n"
      "\t\tFROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace\n"
      "\t\tJOIN pg_attribute a ON a.attrelid=c.oid AND a.attnum>0 AND NOT a.attisdropped\n"
      "\t\tLEFT JOIN pg_attrdef d ON d.adrelid=c.oid AND d.adnum=a.attnum\n"
      "\t\tLEFT JOIN pg_index i ON i.indrelid=c.oid AND i.indisprimary\n"
      "\t\tWHERE n.nspname=$1 AND c.relname=$2 ORDER BY a.attnum",
      {schema, table}, s);
  if (!err.empty()) return err;
  // A relation with no live columns gives no rows either and is reported the same way.
  if (s.Rows.empty()) return sprintf_("no table called %s.%s in %s", schema.c_str(), table.c_str(), db.c_str());
  for (auto& r : s.Rows) {
    PgColumn c;
    c.Name = val(r[0]);
    c.Type = val(r[1]);
    c.Null = val(r[2]) == "true";
    c.Default = val(r[3]);
    c.PK = val(r[4]) == "true";
    c.Identity = val(r[5]) == "true";
    c.Comment = val(r[6]);
    kind = val(r[7]);
    cols.push_back(std::move(c));
  }
  return "";
}

std::string pgRows(App& a, const std::string& db, const std::string& schema, const std::string& table, long long page,
                   long long per, const std::string& order, bool desc, const std::string& search, Json& out) {
  std::vector<PgColumn> cols;
  std::string kind;
  std::string err = pgColumns(a, db, schema, table, cols, kind);
  if (!err.empty()) return err;
  // A page size outside 1..500 becomes 50; a negative page becomes 0.
  if (per < 1 || per > 500) per = 50;
  if (page < 0) page = 0;
  // An offset past what a 64-bit count holds just gives an empty page.
  if (page > LLONG_MAX / per) page = LLONG_MAX / per;
  // Only plain and partitioned tables take row changes.
  bool editable = kind == "r" || kind == "p";
  bool keyed = false, orderOK = false;
  for (auto& c : cols) {
    keyed = keyed || c.PK;
    // The requested order counts only when it exactly names a column, so order text never enters
    // the SQL otherwise.
    orderOK = orderOK || c.Name == order;
  }
  std::vector<PgValue> params;
  std::string tail = " FROM " + pgTable(schema, table);
  std::string needle = trimSpace(search);
  if (!needle.empty()) {
    std::vector<std::string> terms;
    // Every column is cast to text and matched against the one parameter; "%" and "_" typed into
    // the search also act as ILIKE patterns.
    for (auto& c : cols) terms.push_back(pgIdent(c.Name) + "::text ILIKE $1");
    tail += " WHERE (" + join(terms, " OR ") + ")";
    params.push_back("%" + needle + "%");
  }
  PgSet count;
  // The count uses the same FROM and WHERE text and parameters, so the total matches the filtered
  // rows.
  err = pgQuery(a, db, "SELECT count(*)" + tail, params, count);
  if (!err.empty()) return err;
  // -1 marks a count that returned no row.
  long long total = count.Rows.empty() ? -1 : atoiOrZero(val(count.Rows[0][0]));

  // An editable table without a primary key gets each row's ctid as its handle, sent as an extra
  // first column.
  bool withCtid = editable && !keyed;
  std::vector<std::string> names;
  for (auto& c : cols) names.push_back(pgIdent(c.Name));
  std::string sql = "SELECT " + std::string(withCtid ? "ctid::text AS __wl_ctid, " : "") + join(names, ", ") + tail;
  // Order: the requested column, else the primary key columns, else no ORDER BY at all.
  if (orderOK) {
    sql += " ORDER BY " + pgIdent(order) + (desc ? " DESC" : "") + " NULLS LAST";
  } else if (keyed) {
    std::vector<std::string> pk;
    for (auto& c : cols)
      if (c.PK) pk.push_back(pgIdent(c.Name));
    sql += " ORDER BY " + join(pk, ", ");
  }
  sql += sprintf_(" LIMIT %lld OFFSET %lld", per, per * page);
  PgSet rows;
  err = pgQuery(a, db, sql, params, rows);
  if (!err.empty()) return err;

  Json ctids = Json::array(), list = Json::array();
  for (auto& r : rows.Rows) {
    size_t from = 0;
    if (withCtid) {
      // The ctid column is taken out of the row and kept in its own list, in row order.
      ctids.push_back(val(r[0]));
      from = 1;
    }
    Json row = Json::array();
    // SQL NULL becomes JSON null, every other value its text.
    for (size_t i = from; i < r.size(); i++) row.push_back(r[i] ? Json(*r[i]) : Json(nullptr));
    list.push_back(std::move(row));
  }
  Json colsJ = Json::array();
  for (auto& c : cols) colsJ.push_back(pgColumnJson(c));
  out = {{"columns", std::move(colsJ)}, {"rows", std::move(list)}, {"ctids", std::move(ctids)},
         {"total", total},              {"page", page},            {"per", per},
         {"editable", editable},        {"keyed", keyed},          {"kind", kind}};
  return "";
}
