/*
 * Tests value helpers. It covers the database name rule, identifier and literal quoting, the
 * conversion of libpq text by column type, shortFloat formatting, and the JSON of a result set. It
 * also checks that a stopped server is reported before a database name is looked at, both for
 * pgConn and for pgSQL.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "databases/pg.h"
#include "tests/test_util.h"

TEST(PgNames, Rule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"shop", true},          {"_x", true},   {"a-b$c", true},         {std::string(63, 'a'), true},
      {std::string(64, 'a'), false}, {"1abc", false}, {"my shop", false}, {"a.b", false},
      {"", false},             {"-a", false},  {"$a", false},           {"caf\xc3\xa9", false},
  };
  for (auto& c : cases) EXPECT_EQ(pgNameOK(c.name), c.ok) << c.name;
}

TEST(PgNames, Quoting) {
  // pgIdent doubles inner quotes, and pgTable uses public when the schema is empty. pqQuote
  // doubles apostrophes but leaves backslashes alone.
  EXPECT_EQ(pgIdent("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(pgTable("", "items"), "\"public\".\"items\"");
  EXPECT_EQ(pgTable("s\"x", "t"), "\"s\"\"x\".\"t\"");
  EXPECT_EQ(pqQuote("it's \\ here"), "'it''s \\ here'");
  // Only the start is compared, because the connection string continues after the application
  // name.
  EXPECT_TRUE(startsWith(pgConnString(5432, "shop"),
            "host=127.0.0.1 port=5432 user=postgres dbname='shop' sslmode=disable connect_timeout=5 "
            "application_name=wendlor-manager "));
}

TEST(PgValues, Texts) {
  struct Case {
    std::string in, type;
    std::string want;
  } cases[] = {
      {"\\x00ff", "BYTEA", "\\x00ff"},
      {"\\x", "BYTEA", "\\x"},
      {"\\000\\377", "BYTEA", "\\x00ff"},  // escape output of a session that changed bytea_output
      {"t", "BOOL", "true"},
      {"f", "BOOL", "false"},
      {"2024-01-02", "DATE", "2024-01-02"},
      {"13:45:06.12", "TIME", "13:45:06.12"},
      {"13:45:06+01", "TIMETZ", "13:45:06+01:00"},
      {"13:45:06.5-05:30", "TIMETZ", "13:45:06.5-05:30"},
      {"2024-01-02 13:45:06+01", "TIMESTAMPTZ", "2024-01-02 13:45:06+01:00"},
      {"2024-01-02 13:45:06.12+00", "TIMESTAMPTZ", "2024-01-02 13:45:06.12+00:00"},
      {"1890-01-01 00:00:00+00:53:28", "TIMESTAMPTZ", "1890-01-01 00:00:00+00:53"},
      {"infinity", "TIMESTAMPTZ", "infinity"},
      {"0044-03-15 12:00:00+00 BC", "TIMESTAMPTZ", "0044-03-15 12:00:00+00 BC"},
      {"2024-01-02 13:45:06.12", "TIMESTAMP", "2024-01-02 13:45:06.12"},
      {"1000000", "FLOAT8", "1e+06"},
      {"123456.5", "FLOAT8", "123456.5"},
      {"0.0001", "FLOAT8", "0.0001"},
      {"1e-05", "FLOAT8", "1e-05"},
      {"-1.5e+300", "FLOAT8", "-1.5e+300"},
      {"1.1", "FLOAT4", "1.1"},
      {"0", "FLOAT8", "0"},
      {"NaN", "FLOAT8", "NaN"},
      {"Infinity", "FLOAT8", "+Inf"},
      {"-Infinity", "FLOAT4", "-Inf"},
      {"-12", "", "-12"},
      {"{t,f}", "", "{t,f}"},
  };
  for (auto& c : cases) {
    PgValue v = pgText(c.in.data(), c.in.size(), c.type);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(*v, c.want) << c.in << " as " << c.type;
  }
  // A null pointer means SQL NULL and gives nullopt; val shows nullopt as an empty string.
  EXPECT_FALSE(pgText(nullptr, 0, "BOOL"));
  EXPECT_EQ(val(std::nullopt), "");
}

TEST(PgValues, ShortFloat) {
  // Shortest round-trip digits, as 0.1 + 0.2 shows. The exponent form starts at 1e+06 and below
  // 1e-04: 999999 and 0.00012 stay plain, while 123456789 and -0.000012 do not.
  EXPECT_EQ(shortFloat(123456789.0), "1.23456789e+08");
  EXPECT_EQ(shortFloat(999999.0), "999999");
  EXPECT_EQ(shortFloat(0.00012), "0.00012");
  EXPECT_EQ(shortFloat(-0.000012), "-1.2e-05");
  EXPECT_EQ(shortFloat(0.1 + 0.2), "0.30000000000000004");
}

// An empty statement and More set to false are left out of the JSON; more appears only when it is
// true.
TEST(PgValues, SetJsonLeavesOutEmptyStatementAndFalseMore) {
  PgSet s;
  EXPECT_EQ(encodeJson(resultSetJson(s)), R"({"columns":[],"rows":[]})");
  s.Columns = {"a"};
  s.Rows = {{std::nullopt}, {std::string("x")}};
  s.More = true;
  EXPECT_EQ(encodeJson(resultSetJson(s)), R"({"columns":["a"],"rows":[[null],["x"]],"more":true})");
}

TEST(PgConn, StoppedServerComesBeforeTheName) {
  TempDir d;
  auto a = makeTestApp(d.path);
  std::shared_ptr<PgPool> p;
  // Even the empty name and the invalid "1bad" get the not-running message, so the server check
  // comes first.
  for (std::string db : {"", "shop", "1bad"})
    EXPECT_EQ(pgConn(*a, db, p), "PostgreSQL isn't running. Start it on the Control panel.") << db;
  std::vector<PgSet> sets;
  EXPECT_EQ(pgSQL(*a, "shop", "SELECT 1", sets), "PostgreSQL isn't running. Start it on the Control panel.");
  // pgSQL adds no result set when it is refused.
  EXPECT_TRUE(sets.empty());
}
