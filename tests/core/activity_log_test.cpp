#include <gtest/gtest.h>

#include <regex>

#include "core/app.h"
#include "tests/test_util.h"

TEST(ActivityLog, RingKeepsTheNewest800) {
  TempDir t;
  auto a = makeTestApp(t.path);
  for (int i = 1; i <= 801; i++) a->log("panel", "info", "entry " + std::to_string(i));
  auto all = a->logsSince(0);
  ASSERT_EQ(all.size(), 800u);
  EXPECT_EQ(all.front().ID, 2);
  EXPECT_EQ(all.back().ID, 801);
  EXPECT_EQ(a->logsSince(799).size(), 2u);
}

TEST(ActivityLog, ClearKeepsTheNumbering) {
  TempDir t;
  auto a = makeTestApp(t.path);
  for (int i = 0; i < 500; i++) a->log("panel", "info", "x");
  a->clearLog();
  EXPECT_TRUE(a->logsSince(0).empty());
  a->log("mysql", "ok", "after");
  auto all = a->logsSince(0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ID, 501);
  // The file is not touched by clearing.
  EXPECT_NE(readText(t.file("logs/panel.log")).find("after"), std::string::npos);
}

TEST(ActivityLog, FileLineFormat) {
  TempDir t;
  auto a = makeTestApp(t.path);
  a->log("mysql", "ok", "MySQL stopped.");
  a->log("apache", "error", "two\nlines");
  a->log("panel", "verylonglevel", "m");
  std::string file = readText(t.file("logs/panel.log"));
  std::regex line1(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[mysql\] ok      MySQL stopped\.\n)");
  EXPECT_TRUE(std::regex_search(file, line1)) << file;
  EXPECT_NE(file.find("[apache] error   two\nlines\n"), std::string::npos);
  EXPECT_NE(file.find("[panel] verylonglevel m\n"), std::string::npos);
  auto e = a->logsSince(0);
  EXPECT_TRUE(std::regex_match(e[0].Time, std::regex(R"(\d\d:\d\d:\d\d)")));
}

TEST(ActivityLog, WorksWithoutALogFile) {
  TempDir t;
  writeText(t.file("logs"), "a file where the folder should be");
  auto a = makeTestApp(t.path);
  a->log("panel", "info", "kept in memory");
  EXPECT_EQ(a->logsSince(0).size(), 1u);
}
