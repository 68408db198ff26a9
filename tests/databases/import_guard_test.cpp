// The import guards without a server: which statements of a file stop an
// import into "shop", what reaches the client before the stop, whatever the
// pieces the file arrives in; and the databases psql's \connect lines name.
#include <gtest/gtest.h>

#include "databases/import_guard.h"

namespace {

// What one guarded run yields: the bytes passed on to the client, and the refusal text, empty when
// the file passed.
struct Guarded {
  std::string sent, refusal;
};

// Feeds `text` in pieces cut at `cuts` (ascending offsets).
Guarded guarded(const std::string& text, const std::vector<size_t>& cuts) {
  MariaImportGuard g("shop");
  Guarded r;
  size_t from = 0;
  for (size_t at : cuts) {
    // Each piece goes through feed in turn; finish then settles whatever the guard still holds at
    // the end of the file, such as a last line with no newline.
    g.feed(text.data() + from, at - from, r.sent);
    from = at;
  }
  g.feed(text.data() + from, text.size() - from, r.sent);
  g.finish(r.sent);
  r.refusal = g.refusal();
  return r;
}

// Every way of cutting the text in two, and byte by byte.
std::vector<std::vector<size_t>> cuttings(size_t n) {
  // Starts with the uncut text. The two-piece cuttings are made only up to 2000 bytes, since each
  // one is a full run and their total work grows with the square of the length; the byte-by-byte
  // cutting is always added.
  std::vector<std::vector<size_t>> out = {{}};
  if (n <= 2000)
    for (size_t i = 1; i < n; i++) out.push_back({i});
  std::vector<size_t> bytes;
  for (size_t i = 1; i < n; i++) bytes.push_back(i);
  out.push_back(bytes);
  return out;
}

// A dump's opening comments and settings lines. The database is named only inside a comment, so
// this head reaches the client before any refusal.
const std::string kDumpHead =
    "-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)\n"
    "--\n-- Host: 127.0.0.1    Database: blog\n"
    "-- ------------------------------------------------------\n"
    "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
    "/*!40101 SET NAMES utf8mb4 */;\n"
    "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n\n"
    "--\n-- Current Database: `blog`\n--\n\n";

// A small dump of one database whose CREATE DATABASE and USE both name db; for any db other than
// shop, the import stops at the first of them.
std::string dumpOf(const std::string& db) {
  return "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `" + db +
         "` /*!40100 DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci */;\n\nUSE `" + db +
         "`;\nDROP TABLE IF EXISTS `posts`;\nCREATE TABLE `posts` (`id` int(11) NOT NULL);\n"
         "INSERT INTO `posts` VALUES (1),(2);\n";
}

TEST(MariaImportGuard, TrickyFiles) {
  const std::string routine =
      "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN SELECT 'USE blog;'; CREATE DATABASE blog; END ;;\nDELIMITER ;\n";
  struct Case {
    const char* what;
    std::string text;
    std::string refused;  // the other database named, "" when the file passes
    std::string sent;     // what reaches the client when refused
  } cases[] = {
      {"the panel's backup of another database", kDumpHead + dumpOf("blog"), "blog", kDumpHead},
      {"the panel's backup of this database", kDumpHead + dumpOf("shop"), "", ""},
      {"names in strings", "INSERT INTO t VALUES ('x; USE blog; y'),(\"USE blog;\");\nSELECT '\\'; USE blog; -- ';\n",
       "", ""},
      {"names in comments", "-- USE blog;\n# USE blog;\n/* USE blog;\n DROP DATABASE blog; */ SELECT 1;\n--x USE blog\n",
       "", ""},
      {"a comment without a space starts a statement", "--x\nUSE blog;\n", "blog", "--x\n"},
      {"a comment inside a statement needs the space", "SELECT 1 --x\n;\n", "", ""},
      {"executable comment", "SELECT 1;\n/*!40000 USE blog */;\n", "blog", "SELECT 1;\n"},
      {"MariaDB's executable comment", "/*M!100100 DROP DATABASE IF EXISTS `blog` */;\n", "blog", ""},
      {"routines under DELIMITER", routine, "", ""},
      {"after DELIMITER ends", routine + "USE blog;\n", "blog", routine},
      {"under another delimiter", "DELIMITER ;;\nSELECT 1;;\nUSE blog;;\n", "blog", "DELIMITER ;;\nSELECT 1;;\n"},
      {"DELIMITER as a statement", "/*c*/ delimiter $$ ;\nUSE blog$$\n", "blog", "/*c*/ delimiter $$ ;\n"},
      {"\\d", "\\d $$\nSELECT 1$$ USE blog$$\n", "blog", "\\d $$\nSELECT 1$$ "},
      {"keywords in any case", "uSe Blog;\n", "Blog", ""},
      {"this database in any case of keyword", "uSe shop;\nSELECT 1;\n", "", ""},
      {"backquoted with a doubled backquote", "USE `sh``op`;\n", "sh`op", ""},
      {"backquoted target", "USE `shop`;\n", "", ""},
      {"backslash is plain in backquotes", "SELECT `a\\`; USE blog;\n", "blog", "SELECT `a\\`; "},
      {"quoted name for the client", "USE 'blog';\n", "blog", ""},
      {"name on the next line", "SELECT 1; USE\nblog;\n", "blog", "SELECT 1; "},
      {"USE alone on a line is the client's, and fails", "USE\nblog;\n", "", ""},
      {"name after a tab", "USE\tblog;\n", "blog", ""},
      {"CREATE SCHEMA", "CREATE SCHEMA IF NOT EXISTS blog;\n", "blog", ""},
      {"CREATE OR REPLACE", "CREATE OR REPLACE DATABASE blog;\n", "blog", ""},
      {"DROP DATABASE", "SELECT 1;DROP DATABASE IF EXISTS blog;\n", "blog", "SELECT 1;"},
      {"a table named like a database", "CREATE TABLE blog (x INT);\nDROP TABLE blog;\nCREATE DATABASE IF NOT EXISTS shop;\n",
       "", ""},
      {"the client's use line", "SELECT 1;\nuse blog\nSELECT 2;\n", "blog", "SELECT 1;\n"},
      {"the client's connect line", "connect blog\n", "blog", ""},
      {"\\u", "\\u blog\n", "blog", ""},
      {"\\r", "  \\r blog\n", "blog", "  "},
      {"\\u inside a statement clears it", "SELECT 1;\nINSERT INTO t VALUES (1) \\u blog ;\n", "blog",
       "SELECT 1;\nINSERT INTO t VALUES (1) \\c\n"},
      {"\\u at the start of a held statement", "CREATE \\u blog\n", "blog", ""},
      {"\\u in a string is text", "SELECT 'a \\u blog';\n", "", ""},
      {"a client command line, then use", "prompt x\nuse blog;\n", "blog", "prompt x\n"},
      {"use of this database by the client", "use shop\nSELECT 1;\nconnect\n\\u shop\n", "", ""},
      {"byte order mark", "\xEF\xBB\xBFuse blog\n", "blog", "\xEF\xBB\xBF"},
      {"a statement start too long to check", "CREATE /*" + std::string(70000, 'x') + "*/ DATABASE blog;\n", "", ""},
      {"a plain long statement", "INSERT INTO t VALUES ('" + std::string(200000, 'y') + "');\nUSE shop;\n", "", ""},
  };
  // Every case runs under every cutting, so the outcome must not depend on where the pieces break.
  for (auto& c : cases) {
    // That case is refused with a fixed message and nothing is sent. The 200000-byte INSERT case
    // passes whole, so length alone does not cause a refusal.
    bool tooLong = std::string(c.what) == "a statement start too long to check";
    for (auto& cuts : cuttings(c.text.size())) {
      Guarded r = guarded(c.text, cuts);
      // The label gives the single cut offset, or else the number of cuts: 0 for the uncut text,
      // n-1 for byte by byte.
      std::string at = std::string(c.what) + " (cut " + std::to_string(cuts.size() == 1 ? cuts[0] : cuts.size()) + ")";
      if (tooLong) {
        EXPECT_EQ(r.refusal, "the statement at line 1 is too long to check before it runs") << at;
        EXPECT_EQ(r.sent, "") << at;
      } else if (c.refused.empty()) {
        EXPECT_EQ(r.refusal, "") << at;
        EXPECT_EQ(r.sent, c.text) << at;
      } else {
        // The test expects the refused name in quotes only when it holds a backquote, as sh`op
        // does; other names appear bare.
        EXPECT_NE(r.refusal.find("restores the database " + (c.refused == "sh`op" ? std::string("\"sh`op\"") : c.refused) +
                                 ", not shop"),
                  std::string::npos)
            << at << ": " << r.refusal;
        // Everything before the refused statement must have been sent, and none of that statement.
        EXPECT_EQ(r.sent, c.sent) << at;
      }
      // HasFailure covers the whole test, so after a fault the remaining cases are skipped as
      // well.
      if (::testing::Test::HasFailure()) return;  // one report per fault
    }
  }
}

TEST(MariaImportGuard, RefusalNamesTheLine) {
  Guarded r = guarded(kDumpHead + dumpOf("blog"), {});
  // The message gives the other database, the target, and the line of the first statement naming
  // it, counted over the whole file including the dump head, and then says how to go on.
  EXPECT_EQ(r.refusal,
            "this file restores the database blog, not shop (line 13 names it); the import stopped before that "
            "statement. Import it into blog, or remove the lines that name blog from it.");
}

TEST(MariaImportGuard, StreamsALongStatementWithoutHoldingIt) {
  MariaImportGuard g("shop");
  std::string sent;
  size_t fed = 0;
  std::string piece(64 * 1024, 'z');
  std::string start = "INSERT INTO t VALUES ('";
  g.feed(start.data(), start.size(), sent);
  fed += start.size();
  for (int i = 0; i < 160; i++) {  // 10 MiB in one string
    g.feed(piece.data(), piece.size(), sent);
    fed += piece.size();
    // After each 64 KiB piece, fewer than 64 bytes may be held back: the inside of an open string
    // is passed on as it arrives, so held memory does not grow with the statement.
    ASSERT_LT(fed - sent.size(), 64u) << "held back after " << fed << " bytes";
  }
  std::string end = "');\n";
  g.feed(end.data(), end.size(), sent);
  g.finish(sent);
  // At the end every byte fed has been sent, and nothing was refused.
  EXPECT_EQ(sent.size(), fed + end.size());
  EXPECT_FALSE(g.refused());
}

TEST(PgConnectLines, DatabaseOfAConnectLine) {
  struct Case {
    std::string line, db;
  } cases[] = {
      {"\\connect blog", "blog"},
      {"  \\c blog", "blog"},
      {"\\connect \"Blog Posts\"", "Blog Posts"},
      {"\\connect -reuse-previous=on \"dbname='we\\'ird'\"", "we'ird"},
      {"\\c postgresql://me@localhost:5432/bl%6Fg?sslmode=disable", "blog"},
      {"\\c 'dbname=blog host=localhost'", "blog"},
      {"\\c -", ""},
      {"\\c", ""},
      {"\\copy t from stdin", ""},
      {"\\connectx blog", ""},
      {"SELECT 1; -- \\c blog", ""},
  };
  // Reads the database of a \connect or \c line. Leading spaces are allowed and a quoted name is
  // unquoted. Options are skipped, a URI path is read with its percent escapes decoded, and a
  // dbname is read from a key=value string. A bare -, no argument, another meta-command, a longer
  // command word or a \c inside a line comment gives empty.
  for (auto& c : cases) EXPECT_EQ(pgConnectTarget(c.line), c.db) << c.line;
}

TEST(PgConnectLines, FirstOtherDatabaseAcrossPieces) {
  PgConnectLines lines("shop");
  std::string text = "SELECT 1;\n\\connect shop\r\nSELECT 2;\n\\conn";
  lines.feed(text.data(), text.size());
  std::string rest = "ect blog\n\\c other\n";
  lines.feed(rest.data(), rest.size());
  lines.finish();
  // The \connect to shop is the target itself and is ignored. The \conn cut across the two feeds
  // is joined, so blog is found, and the later \c other is not recorded, since only the first
  // other database is kept.
  EXPECT_EQ(lines.other, "blog");
  // otherLine counts the text's lines from 1.
  EXPECT_EQ(lines.otherLine, 4u);
}

// Read the way psql reads a file: a \connect inside a string, an identifier,
// a dollar quote, a comment or COPY data is data; outside them it is one,
// wherever it stands on its line. `line`: where the first \connect to
// another database is, 0 for none.
TEST(PgConnectLines, OnlyMetaCommandsOutsideQuotesCommentsAndCopyData) {
  // More rules from the table: with standard_conforming_strings set off, a backslash escapes in
  // plain strings until the setting is turned on again. A dollar quote closes only on its exact
  // tag, case included, while $1 and a$b are no quotes. Block comments nest. An unquoted COPY FROM
  // stdin starts data lines up to \., and two on one line expect two data blocks.
  struct Case {
    const char* what;
    std::string text;
    uint64_t line;
  } cases[] = {
      {"pg_dump --inserts text", "INSERT INTO public.notes VALUES (1, 'first\n\\connect other\nlast');\n", 0},
      {"a doubled quote", "INSERT INTO t VALUES ('it''s\n\\connect other\n');\n", 0},
      {"a doubled quote at a line's end", "SELECT 'a''\n\\connect other\n';\n", 0},
      {"a string that closes first", "SELECT 'a'\n\\connect other\n", 2},
      {"a backslash is text in a plain string", "SELECT 'a\\'\n\\connect other\n", 2},
      {"an E string escapes its quote", "SELECT E'a\\'\n\\connect other\n';\n", 0},
      {"e string, lower case", "SELECT e'\\\\'\n\\connect other\n", 2},
      {"a word ending in e is no E string", "SELECT some'\\'\n\\connect other\n';\n", 2},
      {"an E string goes on across lines", "SELECT E'a'\n  '\\'\n\\connect other\n';\n", 0},
      {"without standard strings", "SET standard_conforming_strings = off;\nSELECT 'a\\'\n\\connect other\n';\n", 0},
      {"set back on", "SET standard_conforming_strings TO 'off';\nSET SESSION standard_conforming_strings = on;\n"
                      "SELECT 'a\\'\n\\connect other\n", 4},
      {"a quoted identifier", "CREATE TABLE \"we\"\"ird\n\\connect other\n\" (x int);\n", 0},
      {"a dollar quote", "CREATE FUNCTION f() RETURNS text AS $$\n\\connect other\n$$ LANGUAGE sql;\n", 0},
      {"a tagged dollar quote with $$ inside", "DO $body$ BEGIN $$\n\\connect other\n$$; END $body$;\n", 0},
      {"after the tag closes", "SELECT $a$x$a$;\n\\connect other\n", 2},
      {"a tag that doesn't match", "SELECT $a$ $b$\n\\connect other\n$A$ $a$;\n", 0},
      {"a parameter is no dollar quote", "PREPARE p AS SELECT $1;\n\\connect other\n", 2},
      {"a $ inside a word", "SELECT a$b$c;\n\\connect other\n", 2},
      {"a block comment", "/* one\n\\connect other\n*/\n", 0},
      {"nested block comments", "/* a /* b */\n\\connect other\n*/ SELECT 1;\n", 0},
      {"after the nested comment", "/* a /* b */ */\n\\connect other\n", 2},
      {"a line comment", "SELECT 1; -- \\connect other\n", 0},
      {"after a statement on the line", "SELECT 1; \\connect other\n", 1},
      {"\\; is no meta-command", "SELECT 1 \\; SELECT 2;\n", 0},
      {"COPY data", "COPY public.t (a) FROM stdin;\n\\connect other\n\\.\n", 0},
      {"after the COPY data", "COPY public.t (a) FROM stdin;\nx\n\\.\n\\connect other\n", 4},
      {"CRLF COPY data", "COPY t FROM STDIN;\r\n\\connect other\r\n\\.\r\n\\connect other\r\n", 4},
      {"two COPYs on one line", "COPY a FROM stdin; COPY b FROM stdin;\n\\c other\n\\.\n\\c other\n\\.\n\\c other\n", 6},
      {"COPY to the output has no data", "COPY t TO stdout;\n\\connect other\n", 2},
      {"a table called stdin in a COPY query", "COPY (SELECT * FROM stdin) TO stdout;\n\\connect other\n", 2},
      {"COPY's quoted stdin is a file", "COPY t FROM 'stdin';\n\\connect other\n", 2},
      {"the last line without its end", "SELECT 1;\n\\connect other", 2},
  };
  for (auto& c : cases) {
    // Each case also runs under every cutting, so the string, comment, dollar-tag and COPY state
    // must carry across pieces.
    for (auto& cut : cuttings(c.text.size())) {
      PgConnectLines lines("shop");
      size_t from = 0;
      for (size_t at : cut) {
        lines.feed(c.text.data() + from, at - from);
        from = at;
      }
      lines.feed(c.text.data() + from, c.text.size() - from);
      lines.finish();
      EXPECT_EQ(lines.otherLine, c.line) << c.what << " in " << cut.size() + 1 << " pieces";
      // otherLine 0 means no other database was found, and then other must be empty.
      EXPECT_EQ(lines.other, c.line ? "other" : "") << c.what;
      if (::testing::Test::HasFailure()) return;  // one report per fault
    }
  }
}

}  // namespace
