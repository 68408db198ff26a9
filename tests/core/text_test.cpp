/*
 * Tests the text helpers: quote, which shows a string with escapes; terminalCell and
 * terminalLines, which make outside text printable; incompleteUTF8Tail, which finds a character
 * cut at the end; the JSON encoders and body readers; and the small splitting, parsing and width
 * helpers.
 */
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

// What reaches a terminal from outside text: every control shows as an
// escape, printable text of any script stays, and the result is printable.
TEST(TerminalText, ShowsControlsAsEscapes) {
  struct Case {
    std::string in, cell, lines;
  } cases[] = {
      {"\x1b]0;owned\x07", R"(\x1b]0;owned\x07)", R"(\x1b]0;owned\x07)"},
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)", R"(\x1b[2J\x1b[H)"},
      {"a\tb\nc\rd", R"(a\x09b\x0ac\x0dd)", "a\tb\nc\\x0dd"},
      {std::string("nul\0del\x7f", 8), R"(nul\x00del\x7f)", R"(nul\x00del\x7f)"},
      {"\xc2\x9b" "31m \xc2\x85", R"(\u009b31m \u0085)", R"(\u009b31m \u0085)"},
      {"lone \x9b" "31m", R"(lone \x9b31m)", R"(lone \x9b31m)"},
      {"cut \xe6\x97", R"(cut \xe6\x97)", R"(cut \xe6\x97)"},
      {"overlong \xc0\x9b", R"(overlong \xc0\x9b)", R"(overlong \xc0\x9b)"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82 \xc2\xa0", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82 \xc2\xa0",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82 \xc2\xa0"},
      {R"(C:\x1b "as typed")", R"(C:\x1b "as typed")", R"(C:\x1b "as typed")"},
      {"", "", ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(terminalCell(c.in), c.cell) << quote(c.in);
    EXPECT_EQ(terminalLines(c.in), c.lines) << quote(c.in);
    // Escaping twice changes nothing: the escapes are printable text.
    EXPECT_EQ(terminalCell(terminalCell(c.in)), c.cell) << quote(c.in);
    EXPECT_EQ(terminalLines(terminalLines(c.in)), c.lines) << quote(c.in);
  }
}

TEST(TerminalText, FindsACharacterCutAtTheEnd) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},        {"abc", 0},          {"a\xc3", 1},          {"a\xc3\xa9", 0}, {"\xe6\x97", 2},
      {"\xe6", 1},    {"\xe6\x97\xa5", 0}, {"\xf0\x9f\x99", 3},   {"\xf0\x9f\x99\x82", 0},
      {"\x9b", 0},    {"a\x80\x80\x80", 0}, {"\xff", 0},
  };
  // Returns how many trailing bytes begin a multibyte character that the text cuts short. It
  // returns 0 for a complete end, and for bytes that cannot start one: a lone continuation byte,
  // \xff, or continuation bytes with no lead.
  for (auto& [in, want] : cases) EXPECT_EQ(incompleteUTF8Tail(in), want) << quote(in);
}

TEST(Json, AnswersEscapeMarkupAndRepairUTF8) {
  Json j = {{"msg", "<b>&</b>"}, {"bad", std::string("a\xff")}};
  EXPECT_EQ(encodeJson(j), R"({"msg":"\u003cb\u003e\u0026\u003c/b\u003e","bad":"a)" "\xef\xbf\xbd" R"("})");
}

// The answer written a member at a time, its parts let go as they go out, is
// the same text as the whole written at once.
TEST(Json, ReleasingEncoderWritesWhatTheWholeWouldBe) {
  Json cases[] = {
      Json::object(),
      Json::array(),
      nullptr,
      "<&>",
      Json{{"a", Json::object()}, {"b", Json::array()}, {"c", nullptr}, {"d", 1.5}, {"e", -3}, {"f", true}},
      Json{{"<k>", std::string("v\xff\"\n")}, {"list", {{"x", Json{{"y", {1, 2, {{"z", "&"}}}}}}}}},
      Json::array({Json::array({Json::array({Json::array({"deep"})})}), Json::object()}),
  };
  // Empty containers, null, scalars, escapes and deep nesting must all come out byte for byte the
  // same from both encoders.
  for (auto& c : cases) EXPECT_EQ(encodeJsonReleasing(c), encodeJson(c)) << c.dump();
}

TEST(Json, BodiesMatchKeysWithoutCaseAndReadOnlyTheFirstValue) {
  Json j;
  // Only the first JSON value is parsed, and the text after it is ignored.
  ASSERT_EQ(parseJsonObjectBody(R"({"what": "log:php"} trailing garbage)", j), "");
  std::string what;
  FieldReader r(j);
  r.str("What", what);
  EXPECT_EQ(what, "log:php");
  EXPECT_EQ(r.err, "");
  long long n = 5;
  Json body = {{"port", "x"}};
  FieldReader r2(body);
  // A field of the wrong type leaves the target unchanged (still 5) and records an error in err.
  r2.integer("port", n);
  EXPECT_EQ(n, 5);
  EXPECT_NE(r2.err, "");
  EXPECT_NE(parseJsonObjectBody("", j), "");
  EXPECT_NE(parseJsonObjectBody("[1]", j), "");
}

TEST(Text, SplitFieldsParse) {
  // split keeps the empty piece between two separators; fields splits on runs of whitespace and
  // drops empty pieces.
  EXPECT_EQ(split("a//b", "/"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  long long v;
  EXPECT_TRUE(parseInt64("-12", v));
  EXPECT_EQ(v, -12);
  // Unlike parseSince, parseInt64 rejects overflow and trailing characters instead of reading a
  // prefix.
  EXPECT_FALSE(parseInt64("99999999999999999999", v));
  EXPECT_FALSE(parseInt64("1x", v));
  // Width counts characters, not bytes: five bytes give a width of 4.
  EXPECT_EQ(displayWidth("caf\xc3\xa9"), 4u);
}
