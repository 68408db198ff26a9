#include <gtest/gtest.h>

#include "cli/logs_cmd.h"
#include "cli/server_cmds.h"

namespace {

using std::chrono::milliseconds;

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

  auto stopping = judgeModules(all, "stopped", status, names, milliseconds(5000));
  EXPECT_EQ(stopping.problems, (std::vector<std::string>{"Apache is running",
                                                         "MySQL isn't installed (open the panel, then Components)"}));
  EXPECT_EQ(stopping.pending, (std::vector<std::string>{"redis", "postgres", "unlisted"}));
}

TEST(ErrorLogName, NamesALogTheLogsCommandAccepts) {
  const std::pair<const char*, const char*> cases[] = {
      {"apache", "apache-error"}, {"nginx", "nginx-error"}, {"mysql", "mysql-error"},
      {"redis", "redis"},         {"postgres", "postgres"}, {"other", "panel"},
  };
  for (auto& [id, name] : cases) {
    EXPECT_EQ(errorLogName(id), name) << id;
    EXPECT_NE(logFileName(errorLogName(id)), "") << id;
  }
}

}  // namespace
