/*
 * Checks three command-line helpers: cliFlags splitting words into positional words and flags,
 * confirmWith settling a yes/no question from the environment, the arguments or one typed line,
 * and humanSize choosing a unit.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/flags.h"

namespace {

using Words = std::vector<std::string>;
using Flags = std::map<std::string, std::string>;

// Per these cases, name, lines and server take the next word as their value, while keep-sites
// leaves it positional. --lines gives way to a following --flag, but -n takes even -f. A flag with
// no value gets "1", '=' splits at its first occurrence, the last repeat wins, and names are
// case-sensitive.
TEST(CliFlags, SplitsPositionalWordsAndFlags) {
  struct Case {
    Words words;
    Words positional;
    Flags flags;
  };
  const Case cases[] = {
      {{"URL", "TOKEN", "--name", "Office"}, {"URL", "TOKEN"}, {{"name", "Office"}}},
      {{"--name=Office"}, {}, {{"name", "Office"}}},
      {{"--lines", "5"}, {}, {{"lines", "5"}}},
      {{"--lines", "--follow"}, {}, {{"lines", "1"}, {"follow", "1"}}},
      {{"-n", "-f"}, {}, {{"lines", "-f"}}},
      {{"apache", "-n"}, {"apache", "-n"}, {}},
      {{"--keep-sites", "extra"}, {"extra"}, {{"keep-sites", "1"}}},
      {{"--server", "extra"}, {}, {{"server", "extra"}}},
      {{"--a=b=c"}, {}, {{"a", "b=c"}}},
      {{"--lines="}, {}, {{"lines", ""}}},
      {{"--"}, {}, {{"", "1"}}},
      {{"-", "-x", "-y", "-f"}, {"-", "-x"}, {{"y", "1"}, {"f", "1"}}},
      {{"--name", "A", "--name", "B"}, {}, {{"name", "B"}}},
      {{"--Name", "A"}, {"A"}, {{"Name", "1"}}},
      {{"--name"}, {}, {{"name", "1"}}},
  };
  for (auto& c : cases) {
    CliArgs got = cliFlags(c.words);
    std::string label = ::testing::PrintToString(c.words);
    EXPECT_EQ(got.positional, c.positional) << label;
    EXPECT_EQ(got.flags, c.flags) << label;
  }
}

// An environment value of "0", or a -y or --yes argument, answers yes without asking, while an
// empty value or -Y still asks. Only the first typed line counts; it is trimmed and matched
// case-insensitively against y or yes. Closed input means no.
TEST(Confirm, AnswersFromEnvironmentArgumentsOrTypedLine) {
  struct Case {
    const char* env;
    Words args;
    const char* typed;  // nullptr: closed input
    bool yes;
    bool asked;
  };
  const Case cases[] = {
      {"0", {"wendlor"}, "", true, false},
      {nullptr, {"wendlor", "db", "drop", "x", "-y"}, "", true, false},
      {nullptr, {"wendlor", "--yes", "servers"}, "", true, false},
      {"", {"wendlor"}, "  Yes \n", true, true},
      {nullptr, {"wendlor"}, "y", true, true},
      {nullptr, {"wendlor"}, "yep\n", false, true},
      {nullptr, {"wendlor"}, "1\n", false, true},
      {nullptr, {"wendlor"}, "\n", false, true},
      {nullptr, {"wendlor"}, nullptr, false, true},
      {nullptr, {"wendlor", "-Y"}, "no\nyes\n", false, true},
  };
  for (auto& c : cases) {
    std::istringstream in(c.typed ? c.typed : "");
    std::ostringstream out;
    EXPECT_EQ(confirmWith("Trust this certificate?", c.args, c.env, in, out), c.yes) << (c.typed ? c.typed : "<eof>");
    EXPECT_EQ(out.str(), c.asked ? "Trust this certificate? [y/N] " : "");
  }
}

// Whole kilobytes round halves to even: 1536 is 1.5 KB and 2560 is 2.5 KB, yet both print 2 KB.
// Megabytes and gigabytes keep one decimal.
TEST(HumanSize, PicksTheUnitByThresholds) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {-5, "-5 B"},          {1023, "1023 B"},          {1024, "1 KB"},
      {1536, "2 KB"},       {2560, "2 KB"},        {1048575, "1024 KB"},      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {5368709120LL, "5.0 GB"},
  };
  for (auto& [n, want] : cases) EXPECT_EQ(humanSize(n), want) << n;
}

}  // namespace
