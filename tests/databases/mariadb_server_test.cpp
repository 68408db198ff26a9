// The MariaDB tools against a real server started through the panel's own
// module on a free port: daily backups, dumps whose tool fails, and reading
// rows whose values the batch and XML forms must carry unharmed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.h"
#include "core/text.h"
#include "databases/databases.h"
#include "databases/mariadb_admin.h"
#include "databases/mariadb_dumps.h"
#include "databases/mariadb_runner.h"
#include "databases/studio.h"
#include "core/module.h"
#include "tests/test_util.h"

namespace {

class MariaDBServer : public ::testing::Test {
 protected:
  static TempDir* dir;
  static std::shared_ptr<App> app;

  static std::string startLog;

  // Each test runs in a process of its own, so many servers start at once: a
  // free port can be taken by another one before this server binds it, and
  // a start that fails that way is tried again on a new port.
  static void SetUpTestSuite() {
    dir = new TempDir();
    // The server's scratch tables go to a folder of its own, not the /tmp
    // every other test's servers share. Under root the server runs as the
    // worker account, which must be able to write there.
    mkdirAll(dir->file("r/tmp/server"));
    chmod(dir->file("r/tmp/server").c_str(), 01777);
    writeText(dir->file("r/config/my-custom.ini"), "[mysqld]\ntmpdir=" + dir->file("r/tmp/server") + "\n");
    for (int attempt = 0; attempt < 3; attempt++) {
      app = makeTestApp(dir->file("r"),
                        "{\"mysqlPort\": " + std::to_string(freeTestPort()) + ", \"backupKeep\": 2}");
      if (app->module("mysql")->Start()) return;
      for (auto& e : app->logsSince(0)) startLog += e.Src + " " + e.Level + " " + e.Msg + "\n";
      app->module("mysql")->Stop();
    }
  }
  static void TearDownTestSuite() {
    app->module("mysql")->Stop();
    app.reset();
    delete dir;
  }
  void SetUp() override {
    if (!app->module("mysql")->Running()) FAIL() << "MariaDB did not start:\n" << startLog;
  }
  std::string sql(const std::string& q) {
    std::string err;
    runSQL(*app, q, err);
    return err;
  }
  std::string logged() {
    std::string out;
    for (auto& e : app->logsSince(0)) out += e.Src + " " + e.Level + " " + e.Msg + "\n";
    return out;
  }
};
TempDir* MariaDBServer::dir = nullptr;
std::shared_ptr<App> MariaDBServer::app;
std::string MariaDBServer::startLog;

TEST_F(MariaDBServer, BatchRowsKeepTabsAndLineBreaksInOneField) {
  std::string err;
  SqlRows rows = runSQL(*app, "SELECT 'a\\tb', 'c\\nd', NULL, ''", err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"a\\tb", "c\\nd", "NULL", ""}));
  EXPECT_TRUE(runSQL(*app, "CREATE DATABASE IF NOT EXISTS quiet; DROP DATABASE quiet", err).empty());
  EXPECT_EQ(err, "");
  // The user's own file is read last: the scratch folder set there holds.
  EXPECT_EQ(runSQL(*app, "SELECT @@tmpdir", err), SqlRows{{dir->file("r/tmp/server")}});
  runSQL(*app, "SELECT * FROM nowhere.nothing", err);
  EXPECT_TRUE(endsWith(err, "ERROR 1146 (42S02) at line 1: Table 'nowhere.nothing' doesn't exist")) << err;
}

// Root signing in with ed25519 (a signature, never the password itself)
// still gets in: the panel's plugin folder keeps that plugin.
TEST_F(MariaDBServer, RootSigningInWithEd25519GetsIn) {
  auto setPassword = [&](const std::string& pw) {
    Settings s = app->S();
    s.MySQLRootPass = pw;
    app->saveSettings(s);
  };
  std::string err;
  SqlRows who = runSQL(*app, "SELECT CURRENT_USER()", err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(who.size(), 1u);
  std::string user = who[0][0], name = user.substr(0, user.find('@')), host = user.substr(user.find('@') + 1);
  std::string account = sqlString(name) + "@" + sqlString(host);
  ASSERT_EQ(sql("INSTALL SONAME 'auth_ed25519'; ALTER USER " + account + " IDENTIFIED VIA ed25519 USING PASSWORD('ed-pw')"),
            "");
  setPassword("ed-pw");
  SqlRows plugin = runSQL(*app,
                          "SELECT JSON_VALUE(Priv, '$.plugin') FROM mysql.global_priv WHERE User=" + sqlString(name) +
                              " AND Host=" + sqlString(host),
                          err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(plugin, SqlRows{{"ed25519"}});
  EXPECT_EQ(sql("ALTER USER " + account + " IDENTIFIED BY ''"), "");
  setPassword("");
}

TEST_F(MariaDBServer, DailyBackupOncePerDayKeptToTheSetting) {
  std::string daily = app->path("backups/databases/daily");
  std::string today = formatLocal(std::time(nullptr), "%Y-%m-%d");
  // With no user databases nothing is made and nothing logged.
  dailyBackupOnce(*app);
  EXPECT_FALSE(dirExists(daily + "/" + today));

  ASSERT_EQ(sql("CREATE DATABASE d_one; CREATE DATABASE d_two; CREATE DATABASE `-x`; CREATE TABLE d_one.t(n INT)"), "");
  for (auto old : {"2020-01-01", "2020-01-02", "2020-01-03"}) mkdirAll(daily + "/" + old);
  writeText(daily + "/readme.txt", "kept");
  dailyBackupOnce(*app);
  auto files = listDir(daily + "/" + today);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(startsWith(files[0], "d_one-") && endsWith(files[0], ".sql")) << files[0];
  EXPECT_TRUE(startsWith(files[1], "d_two-")) << files[1];
  EXPECT_TRUE(contains(readText(daily + "/" + today + "/" + files[0]), "CREATE TABLE `t`"));
  EXPECT_EQ(listDir(daily), (std::vector<std::string>{"2020-01-03", today, "readme.txt"}));
  std::string log = logged();
  EXPECT_TRUE(contains(log, "mysql warn Skipped database \"-x\" in the backup")) << log;
  EXPECT_TRUE(contains(log, "mysql ok Daily backup: saved 2 database(s) to backups/databases/daily/" + today + ".\n"))
      << log;

  // The same day again does nothing.
  app->clearLog();
  dailyBackupOnce(*app);
  EXPECT_EQ(logged(), "");
  EXPECT_EQ(listDir(daily + "/" + today).size(), 2u);
  ASSERT_EQ(sql("DROP DATABASE d_one; DROP DATABASE d_two; DROP DATABASE `-x`"), "");
}

TEST_F(MariaDBServer, DailyDayAppearsOnlyWhenDoneAndAnUnfinishedDayIsMadeAgain) {
  std::string daily = app->path("backups/databases/daily");
  std::filesystem::remove_all(daily);
  std::string today = formatLocal(std::time(nullptr), "%Y-%m-%d");
  ASSERT_EQ(sql("CREATE DATABASE e_one; CREATE DATABASE e_two"), "");
  // A run cut short by a crash left the day unfinished.
  std::string leftover = daily + "/." + today + ".part-0123456789ab";
  mkdirAll(leftover);
  writeText(leftover + "/e_one-20200101-000000.sql", "half");
  // The dump tool notes when, while it still runs, the day's folder or its
  // own dump under a dump's name stands already.
  auto old = mariaProbe;
  std::string seen = dir->file("seen"), tool = dir->file("bin/watching-dump");
  writeText(tool, "#!/bin/sh\nfor a; do db=$a; done\n{ [ -e '" + daily + "/" + today + "' ] || find '" + daily +
                      "' -name \"$db-*.sql\" | grep -q .; } && echo seen >> '" + seen + "'\nexec " + old(*app).dump +
                      " \"$@\"\n");
  chmod(tool.c_str(), 0755);
  mariaProbe = [old, tool](App& a) {
    MariaFacts f = old(a);
    f.dump = tool;
    return f;
  };
  dailyBackupOnce(*app);
  mariaProbe = old;
  EXPECT_FALSE(fileExists(seen)) << "the day's folder or a dump stood under its name before it was done";
  EXPECT_EQ(listDir(daily), std::vector<std::string>{today});
  std::vector<std::string> names;
  for (auto& f : listDir(daily + "/" + today)) {
    names.push_back(f.substr(0, f.find('-')));
    struct stat st{};
    ASSERT_EQ(stat((daily + "/" + today + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"e_one", "e_two"}));
  struct stat st{};
  ASSERT_EQ(stat((daily + "/" + today).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(sql("DROP DATABASE e_one; DROP DATABASE e_two"), "");
}

TEST_F(MariaDBServer, FailingDumpLeavesNoFileAndQuotesTheTool) {
  std::string tool = dir->file("bin/dump");
  const std::string msg = "mariadb-dump: Got error: 1049: Unknown database";
  writeText(tool, "#!/bin/sh\necho 'partial'\necho " + std::string(400, 'x') + " >&2\necho '" + msg + "' >&2\nexit 2\n");
  chmod(tool.c_str(), 0755);
  auto old = mariaProbe;
  mariaProbe = [old, tool](App& a) {
    MariaFacts f = old(a);
    f.dump = tool;
    return f;
  };
  std::string err, out = dir->file("dumps");
  EXPECT_EQ(dumpDB(*app, "nosuch", out, err), "");
  // The last 300 bytes of its standard error, trimmed.
  EXPECT_EQ(err, "backup of nosuch failed: " + std::string(300 - msg.size() - 2, 'x') + "\n" + msg);
  EXPECT_TRUE(listDir(out).empty());

  mariaProbe = [old](App& a) {
    MariaFacts f = old(a);
    f.dump = "";
    return f;
  };
  EXPECT_EQ(dumpDB(*app, "mysql", out, err), "");
  EXPECT_EQ(err, "mariadb-dump wasn't found");
  // Without the dump tool a delete goes ahead with no backup.
  ASSERT_EQ(createDB(*app, "gone"), "");
  app->clearLog();
  EXPECT_EQ(dropDB(*app, "gone"), "");
  EXPECT_EQ(logged(), "mysql ok Deleted database gone.\n");
  mariaProbe = old;
}

TEST_F(MariaDBServer, DumpsOfOneSecondDontOverwriteEachOther) {
  ASSERT_EQ(createDB(*app, "twice"), "");
  std::string err1, err2, out = dir->file("same");
  std::string f1 = dumpDB(*app, "twice", out, err1);
  std::string f2 = dumpDB(*app, "twice", out, err2);
  ASSERT_EQ(err1 + err2, "");
  EXPECT_NE(f1, f2);
  EXPECT_TRUE(fileExists(f1) && fileExists(f2));
  struct stat st{};
  ASSERT_EQ(stat(f1.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dropDB(*app, "twice"), "");
}

TEST_F(MariaDBServer, ConsoleSetsAndSandbox) {
  std::string err;
  auto sets = sqlSets(*app, "", "SELECT 1 AS a; SELECT NULL AS b, '' AS c;\nSELECT 2 FROM DUAL WHERE 0", 1000, err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[1].Columns, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(sets[1].Rows[0][0].has_value());
  EXPECT_EQ(*sets[1].Rows[0][1], "");
  EXPECT_TRUE(sets[2].Columns.empty());
  EXPECT_TRUE(sets[2].Rows.empty());

  // Client commands that touch files are refused: statement text runs as SQL only.
  std::string marker = dir->file("pwned");
  sets = sqlSets(*app, "", "SELECT 1;\n\\! touch " + marker + "\nSELECT 2;", 1000, err);
  EXPECT_FALSE(fileExists(marker));
  EXPECT_NE(err, "");
  EXPECT_EQ(sets.size(), 1u);
}

}  // namespace

namespace {

// Hands `text` over in pieces of `step` bytes, as a request body arrives.
ChunkSource pieces(const std::string& text, size_t step) {
  return [text, step](const ChunkSink& sink) {
    for (size_t i = 0; i < text.size(); i += step)
      if (!sink(text.data() + i, std::min(step, text.size() - i))) return false;
    return true;
  };
}

TEST_F(MariaDBServer, ImportPastTheLimitFailsAfterRunningWhatCameBefore) {
  std::string first = "CREATE TABLE a(x INT);\nINSERT INTO a VALUES(1);\n";
  std::string text = first + "INSERT INTO a VALUES(2);\n";
  std::string err = importSQL(*app, "limited", pieces(text, 5), first.size() + 10);
  EXPECT_TRUE(startsWith(err, "import failed: ")) << err;
  std::string qerr;
  EXPECT_EQ(runSQL(*app, "SELECT x FROM limited.a", qerr), (SqlRows{{"1"}}));
  // A body that breaks off: the import fails, what ran stays.
  err = importSQL(*app, "limited", [&](const ChunkSink& sink) { return sink("INSERT INTO a VALUES(3);\n", 25) && false; });
  EXPECT_EQ(err, "import failed: ");
  EXPECT_EQ(runSQL(*app, "SELECT COUNT(*) FROM limited.a", qerr), (SqlRows{{"2"}}));
  EXPECT_EQ(dropDB(*app, "limited"), "");
}

}  // namespace

namespace {

TEST_F(MariaDBServer, BulkBackupsWhenOneDumpFails) {
  ASSERT_EQ(sql("CREATE DATABASE b_one; CREATE DATABASE b_two; CREATE DATABASE b_three"), "");
  std::string tool = dir->file("bin/picky-dump");
  auto old = mariaProbe;
  std::string real = old(*app).dump;
  writeText(tool, "#!/bin/sh\nfor a; do last=$a; done\n"
                  "[ \"$last\" = b_three ] && { echo 'mariadb-dump: disk full' >&2; exit 3; }\nexec " + real + " \"$@\"\n");
  chmod(tool.c_str(), 0755);
  mariaProbe = [old, tool](App& a) {
    MariaFacts f = old(a);
    f.dump = tool;
    return f;
  };
  // Back up all: in name order, the first failure ends it; what was written stays.
  EXPECT_EQ(backupAll(*app), "backup of b_three failed: mariadb-dump: disk full");
  std::vector<std::string> stamped;
  for (auto& n : listDir(app->path("backups/databases")))
    if (n.size() == 17 && n[4] == '-') stamped.push_back(n);
  ASSERT_EQ(stamped.size(), 1u);
  auto files = listDir(app->path("backups/databases/" + stamped[0]));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(startsWith(files[0], "b_one-")) << files[0];

  // The daily backup goes on past a failure and counts what was saved.
  std::string daily = app->path("backups/databases/daily");
  std::filesystem::remove_all(daily);
  app->clearLog();
  dailyBackupOnce(*app);
  std::string today = formatLocal(std::time(nullptr), "%Y-%m-%d");
  EXPECT_EQ(listDir(daily + "/" + today).size(), 2u);
  EXPECT_TRUE(contains(logged(), "Daily backup: saved 2 database(s)")) << logged();
  mariaProbe = old;
  ASSERT_EQ(sql("DROP DATABASE b_one; DROP DATABASE b_two; DROP DATABASE b_three"), "");
}

}  // namespace
