/*
 * Checks the text the CLI prints. table pads each column but the last to its widest cell plus two
 * spaces, counting characters after control characters are escaped. statusOf decodes a state
 * document with decodeCliState and prints it with printStatus; the test fails if decoding reports
 * an error.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/status.h"
#include "cli/table.h"
#include "core/json.h"

namespace {

std::string render(const TableRows& rows) {
  std::ostringstream out;
  table(rows, out);
  return out.str();
}

// PostgreSQL is 10 characters, so the first column is 12 wide. The last cell gets no padding, so a
// row whose last cell is empty ends in the previous column's two spaces.
TEST(Table, PadsColumnsByCharactersAndLeavesTheLastCellAlone) {
  EXPECT_EQ(render({{"SERVER", "STATUS", "PORTS"}, {"PostgreSQL", "running", "5432"}, {"Nginx", "stopped", ""}}),
            "SERVER      STATUS   PORTS\n"
            "PostgreSQL  running  5432\n"
            "Nginx       stopped  \n");
  // é is one character of two bytes.
  EXPECT_EQ(render({{"Rédis", "x"}, {"Redis", "y"}}), "Rédis  x\nRedis  y\n");
  // An empty column is still two spaces wide.
  EXPECT_EQ(render({{"a", "", "b"}, {"cc", "", "d"}}), "a     b\ncc    d\n");
  EXPECT_EQ(render({}), "");
}

// A cell from outside shows its controls as escapes, and each escape counts
// as the characters it shows.
TEST(Table, EscapesControlsInCellsAndCountsTheEscapes) {
  EXPECT_EQ(render({{"SUBJECT", "TO"}, {"\x1b]0;owned\x07", "a"}, {"tab\there", "b"}, {"\xc2\x9b" "2J", "c"}}),
            "SUBJECT           TO\n"
            "\\x1b]0;owned\\x07  a\n"
            "tab\\x09here       b\n"
            "\\u009b2J          c\n");
}

std::string statusOf(const std::string& stateJson) {
  cliState s;
  EXPECT_EQ(decodeCliState(Json::parse(stateJson), s), "");
  std::ostringstream out;
  printStatus(s, out);
  return out.str();
}

// Memory is rounded to whole megabytes with halves to even, so 12.5 gives 12 and 13.5 gives 14. A
// warning's controls are escaped but its newline is kept. MySQL, stopped with no ports or version,
// gets empty cells, while Redis at 0.4 still shows 0 MB.
TEST(Status, FormatsServersMemoryMailWarningsAndUpdate) {
  std::string out = statusOf(R"({"version":"1.0.0","root":"/w","php":"8.2.7","modules":[
      {"id":"apache","name":"Apache","status":"running","pids":[7],"ports":[80,443],"installed":true,"version":"2.4.62","memMB":12.5},
      {"id":"mysql","name":"MySQL","status":"stopped","ports":[],"version":"","memMB":0},
      {"id":"redis","name":"Redis","status":"running","ports":[6379],"version":"7.0.15","memMB":0.4},
      {"id":"postgres","name":"PostgreSQL","status":"starting","ports":[5432],"version":"15","memMB":13.5}],
    "warnings":[{"level":"warn","text":"one"},{"level":"error","text":"two\u001b[2J\nlines"}],
    "mailUnread":3,"panelUpdate":{"version":"1.2.0","notes":"n","url":"u"}})");
  EXPECT_EQ(out,
            "Wendlor Panel 1.0.0  (/w)\n\n"
            "SERVER      STATUS    PORTS   VERSION  MEMORY\n"
            "Apache      running   80,443  2.4.62   12 MB\n"
            "MySQL       stopped                    \n"
            "Redis       running   6379    7.0.15   0 MB\n"
            "PostgreSQL  starting  5432    15       14 MB\n"
            "\n3 new email(s) caught: wendlor mail\n"
            "\n! one\n"
            "\n! two\\x1b[2J\nlines\n"
            "\nWendlor Panel 1.2.0 is available.\n");
}

TEST(Status, LeavesOutWhatIsNotThere) {
  const char* states[] = {
      R"({"version":"1.0.0","root":"/w","modules":[],"warnings":[],"mailUnread":0,"panelUpdate":null})",
      R"({"version":"1.0.0","root":"/w","panelUpdate":{"version":""}})",
      R"({"version":"1.0.0","root":"/w"})",
  };
  for (auto* s : states)
    EXPECT_EQ(statusOf(s), "Wendlor Panel 1.0.0  (/w)\n\nSERVER  STATUS  PORTS  VERSION  MEMORY\n") << s;
}

// Each member of the wrong JSON type, and a top-level array, makes decoding fail instead of being
// skipped.
TEST(Status, RefusesMembersOfTheWrongType) {
  const char* states[] = {
      R"({"version":1})",
      R"({"modules":{}})",
      R"({"modules":[{"ports":["80"]}]})",
      R"({"modules":[{"memMB":"12"}]})",
      R"({"mailUnread":"3"})",
      R"({"panelUpdate":"1.1"})",
      R"([])",
  };
  for (auto* s : states) {
    cliState st;
    EXPECT_NE(decodeCliState(Json::parse(s), st), "") << s;
  }
}

}  // namespace
