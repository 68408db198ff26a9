/*
 * Tests php.ini generation: setIni's line editing, the sendmail command's quoting, and
 * writePHPIniFile. writePHPIniFile seeds a new file from the first template it can read, applies
 * the panel's defaults, and forces the keys that must follow the root and the settings.
 * PhpIniFixture gives each test a root under a temporary directory, plus a template path. forced()
 * spells out the forced keys as they must appear. An existing file keeps the user's values and is
 * left untouched when nothing would change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "core/text.h"
#include "servers/phpini.h"
#include "servers/worker_user.h"
#include "tests/test_util.h"

TEST(PhpIniSetIni, Table) {
  struct Case {
    const char* name;
    // eol ends an appended line. A replaced line keeps its own ending, as the CRLF rows show.
    std::string text, key, value, eol, want;
  } cases[] = {
      {"active line replaced", "[PHP]\nmemory_limit = 128M\nx = 1\n", "memory_limit", "512M", "\n",
       "[PHP]\nmemory_limit = 512M\nx = 1\n"},
      {"blanks around key and '='", "  \tmemory_limit\t=128M\n", "memory_limit", "1G", "\n", "memory_limit = 1G\n"},
      {"commented line becomes active", "[Date]\n;date.timezone =\n", "date.timezone", "\"UTC\"", "\n",
       "[Date]\ndate.timezone = \"UTC\"\n"},
      {"active line wins over an earlier commented one", "; memory_limit = 1M\nmemory_limit = 2M\n", "memory_limit",
       "3M", "\n", "; memory_limit = 1M\nmemory_limit = 3M\n"},
      {"only the first active line", "a = 1\na = 2\n", "a", "9", "\n", "a = 9\na = 2\n"},
      {"dot is literal", "dateXtimezone = x\n", "date.timezone", "y", "\n", "dateXtimezone = x\ndate.timezone = y\n"},
      {"longer key is another key", "memory_limit_x = 1\n", "memory_limit", "2", "\n",
       "memory_limit_x = 1\nmemory_limit = 2\n"},
      {"two semicolons are not a commented key", ";; a = 1\n", "a", "2", "\n", ";; a = 1\na = 2\n"},
      {"case matters", "Memory_Limit = 1\n", "memory_limit", "2", "\n", "Memory_Limit = 1\nmemory_limit = 2\n"},
      {"CRLF keeps its carriage return", "a = 1\r\nb = 2\r\n", "a", "3", "\r\n", "a = 3\r\nb = 2\r\n"},
      {"CRLF append", "a = 1\r\n", "b", "2", "\r\n", "a = 1\r\nb = 2\r\n"},
      {"text without final line feed", "a = 1", "b", "2", "\n", "a = 1\nb = 2\n"},
      {"last line without line feed replaced", "x = 0\na = 1", "a", "2", "\n", "x = 0\na = 2"},
      {"empty text starts with an empty line", "", "a", "1", "\n", "\na = 1\n"},
  };
  // The key must start the line after optional blanks, then be followed by blanks and '=', and it
  // must match exactly, case included. A single leading ';' marks a commented line, which is
  // reused only when no active line exists.
  for (auto& c : cases) EXPECT_EQ(setIni(c.text, c.key, c.value, c.eol), c.want) << c.name;
}

TEST(PhpIniSendmail, QuotesSingleQuotes) {
  // Each path is wrapped in single quotes, and an embedded quote becomes '\'' (close, escaped
  // quote, reopen).
  EXPECT_EQ(sendmailCommand("/opt/wl/wendlor-panel", "/home/a/Wendlor"),
            "'/opt/wl/wendlor-panel' --sendmail --root '/home/a/Wendlor'");
  EXPECT_EQ(sendmailCommand("/x/it's", "/r/o'k"), "'/x/it'\\''s' --sendmail --root '/r/o'\\''k'");
}

namespace {

struct PhpIniFixture : ::testing::Test {
  TempDir dir;
  std::string root = dir.file("r");
  std::string ini = root + "/config/php.ini";
  std::string tmpl = dir.file("php.ini-development");

  std::shared_ptr<App> app(const std::string& extra = "") {
    return makeTestApp(root, "{\"timezone\": \"Europe/Berlin\", \"mailCatcher\": false" + extra + "}");
  }
  // The panel's MariaDB socket, which PHP's "localhost" must mean.
  std::string socket(App& a) const { return a.layout().Socket; }
  // The eight lines writePHPIniFile forces, built from the root, the MariaDB socket and the
  // settings. With mailCatcher off, sendmail_path is the system sendmail.
  std::string forced(App& a) const {
    return "error_log = \"" + root + "/logs/php_error.log\"\n" + "session.save_path = \"" + root + "/tmp\"\n" +
           "upload_tmp_dir = \"" + root + "/tmp\"\n" + "sys_temp_dir = \"" + root + "/tmp\"\n" +
           "mysqli.default_socket = \"" + socket(a) + "\"\n" + "pdo_mysql.default_socket = \"" + socket(a) + "\"\n" +
           "date.timezone = \"Europe/Berlin\"\n" + "sendmail_path = \"/usr/sbin/sendmail -t -i\"\n";
  }
};

}  // namespace

TEST_F(PhpIniFixture, NewFileSeededFromFirstReadableTemplate) {
  // The socket keys as PHP's own template spells them, each in its section.
  writeText(tmpl, "[PHP]\nmemory_limit = 128M\n;date.timezone =\nengine = On\n[Pdo_mysql]\npdo_mysql.default_socket=\n"
                  "[MySQLi]\nmysqli.default_socket =\n");
  auto a = app();
  // The empty path and the missing file are skipped, so tmpl is the first readable entry.
  ASSERT_EQ(writePHPIniFile(*a, ini, {"", dir.file("missing"), tmpl}), "");
  // Template lines are edited in place, including the commented zone and both socket keys in their
  // sections. Defaults the template lacks, from upload_max_filesize through display_errors, are
  // appended next, then the root-based forced keys.
  std::string want = "[PHP]\nmemory_limit = 512M\ndate.timezone = \"Europe/Berlin\"\nengine = On\n"
                     "[Pdo_mysql]\npdo_mysql.default_socket = \"" + socket(*a) + "\"\n"
                     "[MySQLi]\nmysqli.default_socket = \"" + socket(*a) + "\"\n"
                     "upload_max_filesize = 128M\npost_max_size = 128M\nmax_execution_time = 300\n"
                     "max_input_vars = 5000\ndisplay_errors = On\n"
                     "error_log = \"" + root + "/logs/php_error.log\"\n" + "session.save_path = \"" + root + "/tmp\"\n" +
                     "upload_tmp_dir = \"" + root + "/tmp\"\n" + "sys_temp_dir = \"" + root + "/tmp\"\n" +
                     "sendmail_path = \"/usr/sbin/sendmail -t -i\"\n";
  EXPECT_EQ(readText(ini), want);
  struct stat st{};
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  // A newly written file gets mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PhpIniFixture, NoTemplateStartsFromSection) {
  auto a = app();
  ASSERT_EQ(writePHPIniFile(*a, ini, {dir.file("missing")}), "");
  EXPECT_TRUE(startsWith(readText(ini), "[PHP]\nmemory_limit = 512M\n")) << readText(ini);
}

TEST_F(PhpIniFixture, ExistingFileKeepsUserValuesAndIsNotRewrittenWhenCurrent) {
  auto a = app();
  writeText(ini, "[PHP]\nmemory_limit = 1G\n" + forced(*a));
  struct stat before{};
  stat(ini.c_str(), &before);
  // Called twice: neither call may rewrite a file that already holds every forced value.
  ASSERT_EQ(writePHPIniFile(*a, ini, {tmpl}), "");
  ASSERT_EQ(writePHPIniFile(*a, ini, {tmpl}), "");
  struct stat after{};
  stat(ini.c_str(), &after);
  // A rewrite replaces the file through a rename, so it would get a new inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(readText(ini), "[PHP]\nmemory_limit = 1G\n" + forced(*a));
}

TEST_F(PhpIniFixture, ForcedKeysFollowSettingsOnCRLF) {
  auto a = app();
  writeText(ini, "[PHP]\r\nmemory_limit = 1G\r\ndate.timezone = \"UTC\"\r\n");
  // An empty template list is fine for an existing file, which is edited as it stands.
  ASSERT_EQ(writePHPIniFile(*a, ini, {}), "");
  std::string text = readText(ini);
  // The stale UTC becomes the settings' zone, and the appended keys take the file's CRLF endings.
  EXPECT_TRUE(startsWith(text, "[PHP]\r\nmemory_limit = 1G\r\ndate.timezone = \"Europe/Berlin\"\r\nerror_log = ")) << text;
  EXPECT_TRUE(endsWith(text, "sendmail_path = \"/usr/sbin/sendmail -t -i\"\r\n")) << text;
  // Equal piece counts when splitting on LF and on CRLF mean no bare LF is left.
  EXPECT_EQ(split(text, "\n").size(), split(text, "\r\n").size());  // every line ends in CRLF
}

TEST_F(PhpIniFixture, MailCatcherSwitchesSendmailPath) {
  writeText(ini, "[PHP]\n");
  {
    auto a = app();
    writePHPIniFile(*a, ini, {});
    EXPECT_TRUE(contains(readText(ini), "sendmail_path = \"/usr/sbin/sendmail -t -i\"\n"));
  }
  // A second app with mailCatcher on rewrites the same ini in place.
  auto a = makeTestApp(root, "{\"timezone\": \"Europe/Berlin\", \"mailCatcher\": true}");
  writePHPIniFile(*a, ini, {});
  // The executable, or under root its copy when the worker can't reach it.
  std::string want = "sendmail_path = \"" + sendmailCommand(sendmailProgram(*a, realPath(selfExe())), root) + "\"\n";
  EXPECT_TRUE(contains(readText(ini), want)) << readText(ini);
}

TEST_F(PhpIniFixture, UnwritableFolderReportsTheWrite) {
  auto a = app();
  writeText(dir.file("blocker"), "a file, not a folder");
  // A plain file where the folder should be makes the write fail, which is reported as a non-empty
  // error string.
  EXPECT_NE(writePHPIniFile(*a, dir.file("blocker/php.ini"), {}), "");
}
