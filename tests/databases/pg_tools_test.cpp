/*
 * Tests helpers for moving SQL and data in and out of PostgreSQL. cleanDDL trims pg_dump output,
 * csvField quotes one CSV field, and pgDownloadBase builds a download file name. pgImport streams
 * an uploaded body into a scratch file under tmp, enforces a byte limit, refuses a file that
 * switches to another database, and runs psql. Each pgImport test also checks that tmp is empty
 * afterwards, even when psql or the upload fails.
 */
#include <gtest/gtest.h>

#include "core/files.h"
#include "databases/pg.h"
#include "tests/test_util.h"

TEST(PgDDL, CleansDumpNoise) {
  std::string dump =
      "\n\n--\n-- PostgreSQL database dump\n--\n\n\\restrict abc\n\nSET statement_timeout = 0;\n"
      "SELECT pg_catalog.set_config('search_path', '', false);\nSETTINGS_LIKE stays;\n\n\n"
      "CREATE TABLE public.t (\n    id integer\n);\n\n\n\n-- Name: t_pkey\n\n\n"
      "ALTER TABLE ONLY public.t\n    ADD CONSTRAINT t_pkey PRIMARY KEY (id);\n\n\\unrestrict abc\n\n";
  EXPECT_EQ(cleanDDL(dump),
            "SETTINGS_LIKE stays;\n\nCREATE TABLE public.t (\n    id integer\n);\n\n"
            "ALTER TABLE ONLY public.t\n    ADD CONSTRAINT t_pkey PRIMARY KEY (id);");
}

// A field is wrapped in quotes, with inner quotes doubled, when it contains a comma, a quote, LF
// or CR, or when it starts with a space, a tab or a no-break space. It is also quoted when it is
// exactly "\.", the COPY end-of-data marker; "\.x" stays bare. Trailing spaces and accented
// letters alone stay bare.
TEST(PgCSV, Fields) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},       {"", ""},
      {"a,b", "\"a,b\""},       {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},   {"\tlead", "\"\tlead\""},
      {"\\.", "\"\\.\""},       {"\\.x", "\\.x"},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""}, {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"trail ", "trail "},
  };
  for (auto& c : cases) {
    std::string out;
    csvField(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(PgDownload, FileNames) {
  // An empty table name gives only the database name.
  EXPECT_EQ(pgDownloadBase("shop", ""), "shop");
  EXPECT_EQ(pgDownloadBase("shop", "order items"), "shop.order_items");
  // Apostrophes, quotes, slashes and $ each become one underscore, while dots and hyphens stay:
  // "it's \"q\"/x.y-z" becomes it_s__q__x.y-z. The database name and the table are joined by a
  // dot.
  EXPECT_EQ(pgDownloadBase("a$b", "it's \"q\"/x.y-z"), "a_b.it_s__q__x.y-z");
}

namespace {
// A body reader that hands over the given pieces, like a request body.
std::function<bool(const std::function<bool(const char*, size_t)>&)> pieces(std::vector<std::string> parts) {
  // Stops and returns false as soon as the sink refuses a piece; it returns true only after every
  // part was taken.
  return [parts](const std::function<bool(const char*, size_t)>& sink) {
    for (auto& p : parts)
      if (!sink(p.data(), p.size())) return false;
    return true;
  };
}
}  // namespace

TEST(PgImport, RefusesAFileBeyondTheLimitAndLeavesNoScratchFile) {
  TempDir d;
  auto a = makeTestApp(d.path);
  std::string out;
  // Two 10-byte pieces make 20 bytes, over the limit of 15, so the import is refused and psql
  // output stays empty.
  EXPECT_EQ(pgImport(*a, "shop", pieces({"SELECT 1;\n", "SELECT 2;\n"}), 15, out),
            "the SQL file is larger than 15 bytes, so nothing was imported");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(listDir(a->path("tmp")).empty());
}

TEST(PgImport, FailureGivesPsqlsOutputAndRemovesTheScratchFile) {
  TempDir d;
  auto a = makeTestApp(d.path, R"({"pgPort": )" + std::to_string(freeTestPort()) + "}");
  // What a panel killed during an import left: the next one clears it away.
  for (const char* left : {".pg-import.sql.part-0a1b2c", ".pg-import.out.part-0a1b2c"})
    writeText(a->path(std::string("tmp/") + left), "SELECT 'left';\n");
  std::string out;
  // Nothing listens on the port: psql itself reports why.
  std::string err = pgImport(*a, "shop", pieces({"SELECT 1;\n"}), 100, out);
  // With no server, the error is psql's own output, and the same text is returned in out.
  EXPECT_NE(err.find("connection to server at \"127.0.0.1\""), std::string::npos) << err;
  EXPECT_EQ(err, out);
  EXPECT_TRUE(listDir(a->path("tmp")).empty());
}

TEST(PgImport, AFileForAnotherDatabaseIsRefusedBeforePsqlRuns) {
  TempDir d;
  auto a = makeTestApp(d.path, R"({"pgPort": )" + std::to_string(freeTestPort()) + "}");
  std::string out;
  // Nothing listens on the port: had psql run, it would say so.
  EXPECT_EQ(pgImport(*a, "shop", pieces({"SELECT 1;\n\\con", "nect \"blog\"\nSELECT 2;\n"}), 100, out),
            "this file restores the database blog, not shop (line 2 names it); the import stopped before that "
            "statement. Import it into blog, or remove the lines that name blog from it.");
  EXPECT_TRUE(listDir(a->path("tmp")).empty());
  out.clear();
  EXPECT_NE(pgImport(*a, "shop", pieces({"\\connect shop\n"}), 100, out).find("connection to server"),
            std::string::npos)
      << "its own database goes on to psql";
}

TEST(PgImport, ACutUploadIsNotRun) {
  TempDir d;
  auto a = makeTestApp(d.path);
  std::string out;
  auto cut = [](const std::function<bool(const char*, size_t)>& sink) {
    // Hands over one piece and then reports failure, as a broken upload would.
    sink("SELECT 1;", 9);
    return false;
  };
  EXPECT_EQ(pgImport(*a, "shop", cut, 100, out), "the upload was cut off, so nothing was imported");
  EXPECT_TRUE(listDir(a->path("tmp")).empty());
}
