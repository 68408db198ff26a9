/*
 * Checks pgRowStatement. It turns a row change request, the table's column list and its relation
 * kind into one parameterised INSERT, UPDATE or DELETE plus its parameter values, or into an error
 * text. One table of cases covers value ordering, identifier quoting, key lookup and refusals. A
 * second test covers an update with nothing to set, which is reported through the skip flag with
 * no SQL.
 */
#include <gtest/gtest.h>

#include "databases/pg.h"

namespace {
// Builds PgColumn entries in the given order, each marked as primary key or not.
std::vector<PgColumn> cols(std::initializer_list<std::pair<const char*, bool>> list) {
  std::vector<PgColumn> out;
  for (auto& [name, pk] : list) {
    PgColumn c;
    c.Name = name;
    c.PK = pk;
    out.push_back(c);
  }
  return out;
}
}  // namespace

TEST(PgRowStatement, Builds) {
  // keyed has one key, twoKeys a composite key, and loose has no key, so its rows are found by
  // ctid.
  auto keyed = cols({{"id", true}, {"a", false}, {"b", false}});
  auto twoKeys = cols({{"k1", true}, {"k2", true}, {"v", false}});
  auto loose = cols({{"a", false}, {"b", false}});
  // kind is the relation kind: "r" and "p" are accepted, and "v" is refused as a view. req fields
  // are database, schema, table, action, the row's key values, then the new values.
  struct Case {
    const char* what;
    std::vector<PgColumn> cols;
    std::string kind;
    PgRowReq req;
    std::string sql, err;
    std::vector<PgValue> params;
  } cases[] = {
      {"update sorts values, key after them", keyed, "r",
       {"db", "public", "t", "update", {{"id", "7"}}, {{"b", "B"}, {"a", std::nullopt}}},
       "UPDATE \"public\".\"t\" SET \"a\" = $1, \"b\" = $2 WHERE \"id\" = $3", "", {std::nullopt, "B", "7"}},
      {"insert", keyed, "p", {"db", "s", "t", "insert", {}, {{"b", "x"}, {"a", "y"}}},
       "INSERT INTO \"s\".\"t\" (\"a\", \"b\") VALUES ($1, $2)", "", {"y", "x"}},
      {"insert of defaults", keyed, "r", {"db", "s", "t", "insert", {}, {}},
       "INSERT INTO \"s\".\"t\" DEFAULT VALUES", "", {}},
      {"delete by two keys", twoKeys, "r", {"db", "s", "t", "delete", {{"k2", "2"}, {"k1", "1"}, {"x", "9"}}, {}},
       "DELETE FROM \"s\".\"t\" WHERE \"k1\" = $1 AND \"k2\" = $2", "", {"1", "2"}},
      {"delete by row identity", loose, "r", {"db", "s", "t\"q", "delete", {{"ctid", "(0,1)"}}, {}},
       "DELETE FROM \"s\".\"t\"\"q\" WHERE ctid = $1::tid", "", {"(0,1)"}},
      {"one key missing", twoKeys, "r", {"db", "s", "t", "delete", {{"k1", "1"}}, {}}, "",
       "the row's key (k2) is missing", {}},
      {"null key", keyed, "r", {"db", "s", "t", "update", {{"id", std::nullopt}}, {{"a", "1"}}}, "",
       "the row's key (id) is missing", {}},
      {"no identity", loose, "r", {"db", "s", "t", "delete", {}, {}}, "", "the row's key is missing", {}},
      {"view", keyed, "v", {"db", "s", "vw", "insert", {}, {}}, "",
       "vw is a view: change the table it reads from instead", {}},
      {"unknown column before the key", keyed, "r", {"db", "s", "t", "delete", {}, {{"A", "1"}}}, "",
       "no column called A", {}},
      {"action case counts", keyed, "r", {"db", "s", "t", "Insert", {}, {}}, "", "unknown action", {}},
  };
  for (auto& c : cases) {
    std::string sql;
    std::vector<PgValue> params;
    // skip starts true, so EXPECT_FALSE proves every case, errors included, clears it.
    bool skip = true;
    EXPECT_EQ(pgRowStatement(c.req, c.cols, c.kind, sql, params, skip), c.err) << c.what;
    EXPECT_EQ(sql, c.sql) << c.what;
    EXPECT_EQ(params, c.params) << c.what;
    EXPECT_FALSE(skip) << c.what;
  }
}

// An update with no values returns no error, sets skip, and leaves sql empty.
TEST(PgRowStatement, UpdateWithoutValuesSendsNothing) {
  PgRowReq req{"db", "s", "t", "update", {}, {}};
  std::string sql;
  std::vector<PgValue> params;
  bool skip = false;
  EXPECT_EQ(pgRowStatement(req, cols({{"id", true}}), "r", sql, params, skip), "");
  EXPECT_TRUE(skip);
  EXPECT_EQ(sql, "");
}
