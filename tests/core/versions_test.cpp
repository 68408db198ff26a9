/*
 * Tests naturalLess, which orders version strings with digit runs compared as numbers, and
 * branchOf, which cuts a version down to its first two dot-separated parts.
 */
#include <gtest/gtest.h>

#include "core/versions.h"

TEST(NaturalLess, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"8.2.9", "8.2.10", true},   {"8.2.10", "8.2.9", false}, {"10.11", "10.6", false},
      {"1.01", "1.1", true},       {"1.1", "1.01", false},     {"rel01.9", "rel1.2", true},
      {"1.2", "1.2.1", true},      {"8.4.0", "8.4.0RC1", true}, {"1-rc", "1.0", true},
      {"1", "a", true},            {"B", "a", true},           {"", "x", true},
      {"x", "", false},            {"", "", false},            {"a", "a", false},
      {"1.99999999999999999999", "1.3", false},
  };
  // Digit runs compare by value; on a tie a leading zero sorts first (1.01 before 1.1). A prefix
  // sorts before its extension, letters compare by byte (B before a), and a digit run too long for
  // 64 bits still compares greater than 3.
  for (auto& c : cases) EXPECT_EQ(naturalLess(c.a, c.b), c.want) << c.a << " < " << c.b;
}

TEST(BranchOf, Table) {
  struct Case {
    const char* v;
    const char* want;
  } cases[] = {{"8.3.14", "8.3"}, {"8.3", "8.3"}, {"10.11.6-MariaDB", "10.11"}, {"8.4.0RC1", "8.4"},
               {"8", ""},         {"", ""},       {".5", ".5"},               {"1..2", "1."}};
  // Keeps everything before the second dot and returns empty when there is no dot. The ".5" and
  // "1..2" cases show that the parts need not be digits.
  for (auto& c : cases) EXPECT_EQ(branchOf(c.v), c.want) << c.v;
}
