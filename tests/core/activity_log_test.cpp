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

// Outside text reaches the log whole-sized (a caught mail's subject): each
// entry keeps a bounded part of it, the same in the ring, its JSON and the file.
TEST(ActivityLog, LongMessagesAreCutOnACharacterBoundary) {
  TempDir t;
  auto a = makeTestApp(t.path);
  const std::string fits(kLogMessageMax, 'x');
  const std::string huge(300000, '<');
  // "é" is two bytes: one of them would stand past the limit.
  const std::string split = std::string(kLogMessageMax - 1, 'a') + "\xc3\xa9" + "tail";
  a->log("panel", "info", fits);
  a->log("mail", "info", huge);
  a->log("mail", "info", split);
  auto e = a->logsSince(0);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].Msg, fits);
  EXPECT_EQ(e[1].Msg, std::string(kLogMessageMax, '<') + "\u2026");
  EXPECT_EQ(e[2].Msg, std::string(kLogMessageMax - 1, 'a') + "\u2026");
  // Each "<" is six bytes in the answer's JSON: still a bounded entry.
  EXPECT_LT(e[1].Encoded.size(), 7 * kLogMessageMax);
  std::string file = readText(t.file("logs/panel.log"));
  EXPECT_LT(file.size(), 4 * kLogMessageMax);
  EXPECT_NE(file.find("[mail] info    " + e[1].Msg + "\n"), std::string::npos);
  EXPECT_NE(file.find("[mail] info    " + e[2].Msg + "\n"), std::string::npos);
}
