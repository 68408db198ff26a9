// The reader of the client's XML output, fed the forms the client writes and
// the damaged ones it may leave behind when it is killed.
#include <gtest/gtest.h>

#include <cstring>

#include "core/json.h"
#include "databases/studio.h"

namespace {

// Feeds `text` in pieces of `step` bytes, so tags and entities are split across reads.
std::vector<ResultSet> parse(const std::string& text, size_t limit = 1000, size_t step = 7) {
  // The reader copies at most step bytes per call and returns 0 once all of the text has been
  // handed over.
  size_t pos = 0;
  return parseResultXML(
      [&](char* buf, size_t len) -> long {
        size_t n = std::min({len, step, text.size() - pos});
        std::memcpy(buf, text.data() + pos, n);
        pos += n;
        return long(n);
      },
      limit);
}

// Collects each set's JSON into one array, so the whole result compares as a single string.
std::string asJson(const std::vector<ResultSet>& sets) {
  Json j = Json::array();
  for (auto& s : sets) j.push_back(resultSetJson(s));
  return j.dump();
}

// The declaration the client writes before each document; the first case repeats it between two
// documents.
const char* kHead = "<?xml version=\"1.0\"?>\n\n";

TEST(StudioXML, ReadsTheClientsDocuments) {
  struct Case {
    const char* name;
    std::string xml;
    // limit is the number of rows kept per set. With limit 2, three rows give two rows plus
    // more:true, while exactly two rows give no more field.
    size_t limit;
    const char* want;
  } cases[] = {
      {"two documents, null apart from empty text",
       std::string(kHead) +
           "<resultset statement=\"SELECT * FROM t\n\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
           "  <row>\n\t<field name=\"id\">1</field>\n\t<field name=\"a\" xsi:nil=\"true\" />\n"
           "\t<field name=\"b\"></field>\n  </row>\n</resultset>\n" +
           kHead + "<resultset statement=\"SELECT 2\"><row><field name=\"2\">2</field></row></resultset>\n",
       1000,
       R"([{"statement":"SELECT * FROM t\n","columns":["id","a","b"],"rows":[["1",null,""]]},)"
       R"({"statement":"SELECT 2","columns":["2"],"rows":[["2"]]}])"},
      {"entities decoded, unknown ones kept, '>' inside an attribute",
       "<resultset statement=\"a &gt; b\"><row><field name=\"x\">&lt;&amp;&quot;&#65;&#x1F600;&bogus;&#0;& x</field>"
       "</row></resultset>",
       1000, R"([{"statement":"a > b","columns":["x"],"rows":[["<&\"A😀&bogus;&#0;& x"]]}])"},
      {"rows past the limit read but dropped",
       "<resultset statement=\"s\"><row><field name=\"n\">1</field></row><row><field name=\"n\">2</field></row>"
       "<row><field name=\"n\">3</field></row></resultset>",
       2, R"([{"statement":"s","columns":["n"],"rows":[["1"],["2"]],"more":true}])"},
      {"exactly the limit leaves more out",
       "<resultset statement=\"s\"><row><field name=\"n\">1</field></row><row><field name=\"n\">2</field></row>"
       "</resultset>",
       2, R"([{"statement":"s","columns":["n"],"rows":[["1"],["2"]]}])"},
      {"two columns of one name: one column with the later value",
       "<resultset statement=\"s\"><row><field name=\"one\">1</field><field name=\"one\">2</field></row></resultset>",
       1000, R"([{"statement":"s","columns":["one"],"rows":[["2"]]}])"},
      {"a set without rows has no columns; no statement attribute",
       "<resultset xmlns:xsi=\"x\">\n</resultset>", 1000, R"([{"columns":[],"rows":[]}])"},
      {"namespace prefixes ignored, nil only when exactly true",
       "<r:resultset statement='s'><r:row><r:field name='a' xsi:nil='false'>v</r:field><field name='b' nil='true'/>"
       "</r:row></r:resultset>",
       1000, R"([{"statement":"s","columns":["a","b"],"rows":[["v",null]]}])"},
      {"cut off inside a row: the finished rows stand",
       "<resultset statement=\"s\"><row><field name=\"n\">1</field></row><row><field name=\"n\">2", 1000,
       R"([{"statement":"s","columns":["n"],"rows":[["1"]]}])"},
      {"cut off inside a tag", "<resultset statement=\"s\"><row><field na", 1000,
       R"([{"statement":"s","columns":[],"rows":[]}])"},
      {"rows before any set are ignored; comments skipped",
       "<row><field name=\"z\">1</field></row><!-- a > b --><resultset statement=\"s\"></resultset>", 1000,
       R"([{"statement":"s","columns":[],"rows":[]}])"},
      {"nothing at all", "", 1000, "[]"},
  };
  for (auto& c : cases) {
    // Each case runs in 7-byte pieces and in one read; both must agree, so splitting inside tags
    // and entities changes nothing.
    EXPECT_EQ(asJson(parse(c.xml, c.limit)), c.want) << c.name;
    EXPECT_EQ(asJson(parse(c.xml, c.limit, 65536)), c.want) << c.name << " (one read)";
  }
}

TEST(StudioXML, MemoryStaysBoundedByTheLimit) {
  std::string xml = "<resultset statement=\"big\">";
  // 50000 rows against a limit of 1000: rows 0 to 999 are kept, and More records that more rows
  // were read.
  for (int i = 0; i < 50000; i++) xml += "<row><field name=\"n\">" + std::to_string(i) + "</field></row>";
  xml += "</resultset>";
  auto sets = parse(xml, 1000, 65536);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].Rows.size(), 1000u);
  EXPECT_EQ(*sets[0].Rows[999][0], "999");
  EXPECT_TRUE(sets[0].More);

  // Huge values: rows that would take the kept text past the cap are dropped.
  std::string big = "<resultset statement=\"s\"><row><field name=\"v\">" + std::string(60, 'a') +
                    "</field></row><row><field name=\"v\">" + std::string(500, 'b') +
                    "</field></row><row><field name=\"v\">" + std::string(30, 'c') + "</field></row></resultset>";
  sets = parseResultXML(
      [&, pos = size_t(0)](char* buf, size_t len) mutable -> long {
        size_t n = std::min(len, big.size() - pos);
        std::memcpy(buf, big.data() + pos, n);
        pos += n;
        return long(n);
      },
      1000, 100);
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].Rows.size(), 2u);
  EXPECT_EQ(*sets[0].Rows[0][0], std::string(60, 'a'));
  EXPECT_EQ(*sets[0].Rows[1][0], std::string(30, 'c'));
  EXPECT_TRUE(sets[0].More);
}

}  // namespace
