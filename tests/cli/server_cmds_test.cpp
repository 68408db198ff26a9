/*
 * Covers the helpers behind the server commands. moduleAlias maps typed names to module ids, and
 * judgeModules sorts modules after a start or stop by their status and the time elapsed.
 * errorLogName names a log the logs command knows. StartHint decides, from what a server's log
 * gained since mark(), whether to point at that log or at the activity log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "cli/logs_cmd.h"
#include "cli/server_cmds.h"
#include "cli/start_hint.h"
#include "core/files.h"
#include "servers/launcher.h"
#include "tests/test_util.h"

namespace {

using std::chrono::milliseconds;

// Aliases such as db or MariaDB match in any letter case. A name that isn't an alias is returned
// as typed, so Apache and Redis keep their capitals.
TEST(ModuleAlias, MapsTypedNamesToModuleIDs) {
  const std::pair<const char*, const char*> cases[] = {
      {"db", "mysql"},        {"DB", "mysql"},         {"mysqld", "mysql"},     {"MariaDB", "mysql"},
      {"database", "mysql"},  {"pg", "postgres"},      {"psql", "postgres"},    {"pgsql", "postgres"},
      {"PostgreSQL", "postgres"}, {"ngx", "nginx"},    {"NGINX", "nginx"},      {"web", "apache"},
      {"httpd", "apache"},    {"apache2", "apache"},   {"apache", "apache"},    {"Apache", "Apache"},
      {"redis", "redis"},     {"Redis", "Redis"},      {"all", "all"},          {"postgres", "postgres"},
  };
  for (auto& [typed, id] : cases) EXPECT_EQ(moduleAlias(typed), id) << typed;
}

// Aiming at running, a missing module is a problem at once, while a stopped one stays pending
// through 3000 ms and becomes a problem at 3001. Starting, stopping and unknown ids stay pending.
// Aiming at stopped, a running module is the problem, and problemIDs follows the order of
// problems.
TEST(JudgeModules, SortsNamesIntoFinePendingAndProblems) {
  std::map<std::string, std::string> status = {
      {"apache", "running"}, {"mysql", "missing"}, {"nginx", "stopped"}, {"redis", "starting"}, {"postgres", "stopping"}};
  std::map<std::string, std::string> names = {
      {"apache", "Apache"}, {"mysql", "MySQL"}, {"nginx", "Nginx"}, {"redis", "Redis"}, {"postgres", "PostgreSQL"}};
  std::vector<std::string> all = {"apache", "mysql", "nginx", "redis", "postgres", "unlisted"};

  auto early = judgeModules(all, "running", status, names, milliseconds(3000));
  EXPECT_EQ(early.problems, std::vector<std::string>{"MySQL isn't installed (open the panel, then Components)"});
  EXPECT_EQ(early.pending, (std::vector<std::string>{"nginx", "redis", "postgres", "unlisted"}));

  auto late = judgeModules(all, "running", status, names, milliseconds(3001));
  EXPECT_EQ(late.problems, (std::vector<std::string>{"MySQL isn't installed (open the panel, then Components)",
                                                     "Nginx is stopped"}));
  EXPECT_EQ(late.pending, (std::vector<std::string>{"redis", "postgres", "unlisted"}));
  EXPECT_EQ(late.problemIDs, (std::vector<std::string>{"mysql", "nginx"}));

  auto stopping = judgeModules(all, "stopped", status, names, milliseconds(5000));
  EXPECT_EQ(stopping.problems, (std::vector<std::string>{"Apache is running",
                                                         "MySQL isn't installed (open the panel, then Components)"}));
  EXPECT_EQ(stopping.pending, (std::vector<std::string>{"redis", "postgres", "unlisted"}));
  EXPECT_EQ(stopping.problemIDs, (std::vector<std::string>{"apache", "mysql"}));
}

TEST(ErrorLogName, NamesALogTheLogsCommandAccepts) {
  const std::pair<const char*, const char*> cases[] = {
      {"apache", "apache-error"}, {"nginx", "nginx-error"}, {"mysql", "mysql-error"},
      {"redis", "redis"},         {"postgres", "postgres"}, {"other", "panel"},
  };
  for (auto& [id, name] : cases) {
    EXPECT_EQ(errorLogName(id), name) << id;
    // The name must also resolve to a log file, so an unknown id falls back to panel, which the
    // logs command accepts.
    EXPECT_NE(logFileName(errorLogName(id)), "") << id;
  }
}

void append(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, flushing the text before the caller
  // goes on.
  std::ofstream(path, std::ios::app) << text;
}

// The hint names a server's log only for lines written since its mark;
// anything else sends the user to the activity log.
TEST(StartHint, NamesTheServerLogOnlyForLinesSinceTheMark) {
  // This is the header line the launcher writes before a start, with its line breaks; it doesn't
  // count as new output, and blank lines don't either.
  const std::string header = "\n" + startHeaderLine("MySQL") + "\n";
  struct Case {
    const char* what;
    std::function<void(const std::string& log)> before, during;
    const char* want;
  } cases[] = {
      {"nothing written", [](auto& log) { writeText(log, "old error\n"); }, [](auto&) {}, "panel"},
      {"a new line", [](auto& log) { writeText(log, "old error\n"); },
       [](auto& log) { append(log, "[ERROR] Can't open the mysql.plugin table\n"); }, "mysql-error"},
      {"only the start header and blanks", [](auto& log) { writeText(log, "old\n"); },
       [&](auto& log) { append(log, header + "\n  \n"); }, "panel"},
      {"a file made during the start", [](auto&) {}, [](auto& log) { writeText(log, "[ERROR] Aborting\n"); },
       "mysql-error"},
      {"a file emptied, then written", [](auto& log) { writeText(log, std::string(4000, 'x') + "\n"); },
       [](auto& log) { writeText(log, "[ERROR] Aborting\n"); }, "mysql-error"},
      {"a file replaced by one of the same size", [](auto& log) { writeText(log, "0123456789\n"); },
       [](auto& log) {
         // Both contents are 11 bytes, so only the file's identity, not its size, shows that the
         // log was replaced.
         writeText(log + ".new", "[ERROR] 12\n");
         rename((log + ".new").c_str(), log.c_str());
       },
       "mysql-error"},
      {"a FIFO in the log's place", [](auto& log) { mkfifo(log.c_str(), 0644); },
       [](auto&) {}, "panel"},
      {"a link in the log's place", [](auto& log) { writeText(log + ".real", ""); symlink((log + ".real").c_str(), log.c_str()); },
       [](auto& log) { append(log + ".real", "[ERROR] elsewhere\n"); }, "panel"},
  };
  for (auto& c : cases) {
    TempDir t;
    mkdirAll(t.file("logs"));
    std::string log = t.file("logs/mysql_error.log");
    c.before(log);
    StartHint hint{t.path, {}};
    // mark records the log's state; during then plays out the start, and logFor compares the log
    // against what was recorded.
    hint.mark({"mysql"});
    c.during(log);
    EXPECT_EQ(hint.logFor("mysql"), c.want) << c.what;
  }
}

// Only apache is marked, so mysql's new error line is never consulted. A second mark of apache
// keeps the first, so lines written between the two marks still count.
TEST(StartHint, AServerNotMarkedPointsToTheActivityLog) {
  TempDir t;
  mkdirAll(t.file("logs"));
  StartHint hint{t.path, {}};
  hint.mark({"apache"});
  writeText(t.file("logs/mysql_error.log"), "[ERROR] Aborting\n");
  writeText(t.file("logs/apache_error.log"), "AH00015: Unable to open logs\n");
  EXPECT_EQ(hint.logFor("mysql"), "panel");
  EXPECT_EQ(hint.logFor("apache"), "apache-error");
  // A later mark of a marked server leaves the first one.
  hint.mark({"apache"});
  EXPECT_EQ(hint.logFor("apache"), "apache-error");
}

}  // namespace
