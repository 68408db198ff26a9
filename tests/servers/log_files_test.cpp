#include <gtest/gtest.h>

#include "cli/logs_cmd.h"
#include "tests/test_util.h"

namespace {

using Lines = std::vector<std::string>;

TEST(LastLinesBig, SmallFilesAreReadWhole) {
  TempDir t;
  const std::pair<const char*, Lines> cases[] = {
      {"a\nb\nc\n", {"b", "c"}},
      {"a\r\nb\r\nc\r\n\n\n", {"b", "c"}},
      {"only", {"only"}},
      {"", {""}},
  };
  for (auto& [text, want] : cases) {
    writeText(t.file("x.log"), text);
    EXPECT_EQ(lastLinesBig(t.file("x.log"), 2), want) << text;
  }
  writeText(t.file("x.log"), "first\nsecond\n");
  EXPECT_EQ(lastLinesBig(t.file("x.log"), 10), (Lines{"first", "second"}));
  EXPECT_EQ(lastLinesBig(t.file("x.log"), 0), Lines{});
  EXPECT_EQ(lastLinesBig(t.file("missing.log"), 5), Lines{});
}

TEST(LastLinesBig, ReadsOnlyTheLastTwoMebibytes) {
  TempDir t;
  const size_t window = 2 * 1024 * 1024;
  // A first line that the window cuts, then lines that fit.
  std::string tail;
  for (int i = 0; tail.size() < window - 100; i++) tail += "line " + std::to_string(i) + "\n";
  std::string cut = std::string(200, 'x') + "\n";
  writeText(t.file("big.log"), std::string(1000, 'h') + "\n" + cut + tail);
  Lines all = lastLinesBig(t.file("big.log"), 1000000);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "line 0");
  EXPECT_EQ(all.back().substr(0, 5), "line ");

  // One line longer than the window gives nothing.
  writeText(t.file("long.log"), std::string(window + 10, 'y') + "\n");
  EXPECT_EQ(lastLinesBig(t.file("long.log"), 5), Lines{});
}

}  // namespace
