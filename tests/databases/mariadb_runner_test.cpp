// The pieces of the MariaDB tools that need no server: names, quoting, the
// connection arguments and environment, the readiness order and the pruning
// of daily backup folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "databases/mariadb_dumps.h"
#include "databases/mariadb_runner.h"
#include "tests/test_util.h"

namespace {

// Replaces the tools' view of the computer for one test.
struct ProbeOverride {
  std::function<MariaFacts(App&)> old = mariaProbe;
  explicit ProbeOverride(MariaFacts f) {
    mariaProbe = [f](App&) { return f; };
  }
  ~ProbeOverride() { mariaProbe = old; }
};

TEST(MariaRunner, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"shop", true},   {"wp_my_site_2", true}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
               {"", false},      {"a-b", false},          {"a.b", false},                {"a b", false},
               {"caf\xc3\xa9", false}, {"../x", false},   {"-x", false},                 {"a`b", false},
               {"a'b", false},   {"mysql", true}};
  for (auto& c : cases) EXPECT_EQ(dbNameOK(c.name), c.ok) << c.name;
  EXPECT_TRUE(hiddenDB("mysql"));
  EXPECT_TRUE(hiddenDB("information_schema"));
  EXPECT_FALSE(hiddenDB("MySQL"));  // case counts
}

TEST(MariaRunner, Quoting) {
  struct Case {
    std::string in, str, ident;
  } cases[] = {
      {"", "''", "``"},
      {"plain", "'plain'", "`plain`"},
      {"a\\b'c", "'a\\\\b\\'c'", "`a\\b'c`"},
      {"x`y", "'x`y'", "`x``y`"},
      {"\\'", "'\\\\\\''", "`\\'`"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(sqlString(c.in), c.str) << c.in;
    EXPECT_EQ(sqlIdent(c.in), c.ident) << c.in;
  }
}

TEST(MariaRunner, ArgumentsAndEnvironment) {
  TempDir t;
  setenv("MYSQL_PWD", "inherited", 1);
  auto a = makeTestApp(t.file("r"), R"({"mysqlPort": 33061})");
  EXPECT_EQ(join(dbArgs(*a), " "),
            "--no-defaults --protocol=TCP -h 127.0.0.1 -P 33061 -u root --default-character-set=utf8mb4");
  auto env = dbEnv(*a);
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "MYSQL_PWD=");  // empty password: the entry still replaces the inherited one
  EXPECT_EQ(*EnvMap::fromList(env).get("MYSQL_PWD"), "");
  a->saveSettings([&] {
    Settings s = a->S();
    s.MySQLRootPass = "s3cret";
    return s;
  }());
  EXPECT_EQ(dbEnv(*a).back(), "MYSQL_PWD=s3cret");
  for (auto& arg : dbArgs(*a)) EXPECT_EQ(arg.find("s3cret"), std::string::npos);
  unsetenv("MYSQL_PWD");
}

TEST(MariaRunner, ReadinessAndItsOrder) {
  TempDir t;
  auto a = makeTestApp(t.file("r"));
  const std::string missing = "the MariaDB client wasn't found. Install MariaDB on the Components page.";
  struct Case {
    MariaFacts facts;
    std::string want;
  } cases[] = {
      {{"", "", false}, missing},  // both at once: the client is named first
      {{"", "/usr/bin/mariadb-dump", true}, missing},
      {{"/usr/bin/mariadb", "", false}, "Start MySQL first."},
      {{"/usr/bin/mariadb", "", true}, ""},
  };
  for (auto& c : cases) {
    ProbeOverride p(c.facts);
    EXPECT_EQ(dbReady(*a), c.want);
  }
  // Every operation asks first and runs nothing.
  ProbeOverride p({"/usr/bin/mariadb", "/usr/bin/mariadb-dump", false});
  std::string err;
  EXPECT_TRUE(runSQL(*a, "SELECT 1", err).empty());
  EXPECT_EQ(err, "Start MySQL first.");
  EXPECT_EQ(dumpDB(*a, "shop", t.file("d"), err), "");
  EXPECT_EQ(err, "Start MySQL first.");
  EXPECT_FALSE(dirExists(t.file("d")));
  EXPECT_EQ(createDB(*a, "bad-name"), "database names can use letters, numbers and _ only");
  EXPECT_EQ(importSQL(*a, "../x", [](const ChunkSink&) { return true; }),
            "database names can use letters, numbers and _ only");
}

TEST(MariaRunner, PruningKeepsTheNewestDayFolders) {
  struct Case {
    long long keep;
    std::vector<std::string> want;
  } cases[] = {
      {7, {"2026-01-02", "2026-01-03", "2026-01-04", "2026-01-05", "2026-01-06", "2026-01-07", "2026-01-08"}},
      {2, {"2026-01-07", "2026-01-08"}},
      {0, {"2026-01-02", "2026-01-03", "2026-01-04", "2026-01-05", "2026-01-06", "2026-01-07", "2026-01-08"}},
      {-5, {"2026-01-02", "2026-01-03", "2026-01-04", "2026-01-05", "2026-01-06", "2026-01-07", "2026-01-08"}},
      {20, {"2026-01-01", "2026-01-02", "2026-01-03", "2026-01-04", "2026-01-05", "2026-01-06", "2026-01-07",
            "2026-01-08"}},
  };
  for (auto& c : cases) {
    TempDir t;
    std::string daily = t.file("daily");
    for (int d = 1; d <= 8; d++) writeText(daily + "/2026-01-0" + std::to_string(d) + "/x.sql", "--");
    writeText(daily + "/0-notes.txt", "a file is never touched");
    writeText(t.file("outside/keep.sql"), "--");
    ASSERT_EQ(symlink(t.file("outside").c_str(), (daily + "/0000-link").c_str()), 0);
    pruneDailyBackups(daily, c.keep);
    std::vector<std::string> left;
    for (auto& n : listDir(daily))
      if (n != "0-notes.txt" && n != "0000-link") left.push_back(n);
    EXPECT_EQ(left, c.want) << "keep " << c.keep;
    EXPECT_TRUE(fileExists(daily + "/0-notes.txt"));
    EXPECT_TRUE(pathExists(daily + "/0000-link")) << "a link is no day folder";
    EXPECT_TRUE(fileExists(t.file("outside/keep.sql"))) << "a link's target is never deleted";
  }
}

}  // namespace
