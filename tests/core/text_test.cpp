#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Say \"hi\"", R"("Say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("\a\b\f\v", 4), R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"\xc2\x85", R"("\u0085")"},
      {"", R"("")"},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Json, AnswersEscapeMarkupAndRepairUTF8) {
  Json j = {{"msg", "<b>&</b>"}, {"bad", std::string("a\xff")}};
  EXPECT_EQ(encodeJson(j), R"({"msg":"\u003cb\u003e\u0026\u003c/b\u003e","bad":"a)" "\xef\xbf\xbd" R"("})");
}

TEST(Json, BodiesMatchKeysWithoutCaseAndReadOnlyTheFirstValue) {
  Json j;
  ASSERT_EQ(parseJsonObjectBody(R"({"what": "log:php"} trailing garbage)", j), "");
  std::string what;
  FieldReader r(j);
  r.str("What", what);
  EXPECT_EQ(what, "log:php");
  EXPECT_EQ(r.err, "");
  long long n = 5;
  Json body = {{"port", "x"}};
  FieldReader r2(body);
  r2.integer("port", n);
  EXPECT_EQ(n, 5);
  EXPECT_NE(r2.err, "");
  EXPECT_NE(parseJsonObjectBody("", j), "");
  EXPECT_NE(parseJsonObjectBody("[1]", j), "");
}

TEST(Text, SplitFieldsParse) {
  EXPECT_EQ(split("a//b", "/"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  long long v;
  EXPECT_TRUE(parseInt64("-12", v));
  EXPECT_EQ(v, -12);
  EXPECT_FALSE(parseInt64("99999999999999999999", v));
  EXPECT_FALSE(parseInt64("1x", v));
  EXPECT_EQ(displayWidth("caf\xc3\xa9"), 4u);
}
