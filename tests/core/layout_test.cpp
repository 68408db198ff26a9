/*
 * Checks how the process environment and the install layout are derived from a root folder.
 * Covered are buildPanelEnv, the short list passed to another account and picking the newest match
 * of a glob by version. The last group covers the layout found on this machine, the choice of root
 * folder and the parsing of sendmail arguments. Apart from TempDir files, only the layout test
 * reads the real system.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/layout.h"
#include "core/root.h"
#include "core/files.h"
#include "tests/test_util.h"

TEST(Layout, PanelEnvReplacesPathAndPhprc) {
  // Names are matched without regard to case, so "Path" and "phprc" are dropped along with "PATH",
  // while an entry without '=' is kept. The new PATH puts the root's tools and node folders first,
  // then the system folders, then the old value "/usr/bin:/bin". PHPRC comes last.
  auto env = buildPanelEnv({"HOME=/h", "Path=/x", "phprc=/y", "PATH=/usr/bin:/bin", "NOVALUE"}, "/r", "/opt/homebrew", true);
  std::vector<std::string> want = {
      "HOME=/h", "NOVALUE",
      "PATH=/r/tools:/r/node:/r/node/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/bin:/bin",
      "PHPRC=/r/config"};
  EXPECT_EQ(env, want);
  // PHP run for the panel reads the php.ini that Apache's PHP reads.
  EXPECT_EQ("PHPRC=" + computeLayout("/r").PHPIniDir, want.back());
  // With the last argument false and an empty environment, PATH is the only entry. It lists
  // folders under the given prefix instead of the system folders, and ends in ':' since there is
  // no old PATH to append.
  auto brew = buildPanelEnv({}, "/r", "/opt/homebrew", false);
  EXPECT_EQ(brew[0],
            "PATH=/r/tools:/r/node:/r/node/bin:/opt/homebrew/opt/php/bin:/opt/homebrew/opt/mariadb/bin:"
            "/opt/homebrew/opt/httpd/bin:/opt/homebrew/bin:");
}

// Only the path, PHPRC, the locale and the time zone pass to another
// account; names are matched exactly, as the programs read them, and the
// locale's by their own names, not by their prefix.
TEST(Layout, OtherAccountGetsOnlyTheShortList) {
  struct Case {
    const char* entry;
    bool passes;
  } cases[] = {
      {"PATH=/r/tools:/usr/bin", true},
      {"HOME=/root", false},
      {"PHPRC=/r/config", true},
      {"LANG=de_DE.UTF-8", true},
      {"LANGUAGE=de:en", true},
      {"LC_ALL=C.UTF-8", true},
      {"LC_TIME=en_DK.UTF-8", true},
      {"LC_CTYPE=C.UTF-8", true},
      {"LC_MESSAGES=C", true},
      {"LC_IDENTIFICATION=de_DE.UTF-8", true},
      {"LC_ANYTHING=secret", false},
      {"LC_=x", false},
      {"lc_all=C", false},
      {"TZ=Europe/Berlin", true},
      {"lang=C", false},
      {"LANG_EXTRA=1", false},
      {"LCX=1", false},
      {"USER=root", false},
      {"TMPDIR=/root/tmp", false},
      {"AWS_SECRET_ACCESS_KEY=k", false},
      {"https_proxy=http://u:p@proxy:3128", false},
      {"HTTP_PROXY=http://proxy", false},
      {"WENDLOR_ROOT=/r", false},
      {"NOVALUE", false},
      {"PATH", true},
  };
  // The expected list keeps the input's order, so the filter only drops entries and never reorders
  // them. A bare "PATH" with no value still passes on its name alone.
  std::vector<std::string> env, want;
  for (auto& c : cases) {
    env.push_back(c.entry);
    if (c.passes) want.push_back(c.entry);
  }
  EXPECT_EQ(otherAccountEnv(env), want);
}

// Version order picks 8.10 over 8.9 and 8.3, where plain string order would pick 8.9. A pattern
// that matches nothing is skipped, and if none match the result is "".
TEST(Layout, NewestGlobUsesVersionOrder) {
  TempDir t;
  for (const char* v : {"8.3", "8.10", "8.9"}) writeText(t.file(std::string("php/") + v + "/php.ini"), "");
  EXPECT_EQ(newestGlob({t.file("none/*/x"), t.file("php/*/php.ini")}), t.file("php/8.10/php.ini"));
  EXPECT_EQ(newestGlob({t.file("none/*")}), "");
}

// Reads the real system, so this depends on the machine that runs the tests.
TEST(Layout, DebianLayoutOnThisMachine) {
  Layout l = computeLayout("/r");
  EXPECT_EQ(l.Manager, "apt");
  EXPECT_EQ(l.ApacheExe, "/usr/sbin/apache2");
  // Under root MariaDB runs as the worker account, in a folder of its own.
  EXPECT_EQ(l.Socket, geteuid() == 0 ? "/r/tmp/mysql/mysql.sock" : "/r/tmp/mysql.sock");
  EXPECT_EQ(l.PHPIniDir, "/r/config");
  EXPECT_EQ(redisServerExe(), "/usr/bin/redis-server");
}

// An explicit root is used as given, or made absolute if relative. Otherwise the executable's
// folder becomes the root only when it holds a regular JSON settings file beside the executable; a
// folder of that name doesn't count. Failing that, a folder under home is used.
TEST(RootDir, Choice) {
  TempDir t;
  writeText(t.file("portable/wendlor.json"), "{}");
  writeText(t.file("portable/wendlor-panel"), "");
  mkdirAll(t.file("notportable/wendlor.json"));
  writeText(t.file("notportable/wendlor-panel"), "");
  mkdirAll(t.file("links"));
  ASSERT_EQ(symlink(t.file("portable/wendlor-panel").c_str(), t.file("links/wendlor-panel").c_str()), 0);
  writeText(t.file("links/wendlor.json"), "{}");
  writeText(t.file("other/wendlor-panel"), "");
  ASSERT_EQ(symlink(t.file("other/wendlor-panel").c_str(), t.file("portable/via-link").c_str()), 0);

  EXPECT_EQ(rootDirFrom("/abs/root", "", "/home/u"), "/abs/root");
  EXPECT_EQ(rootDirFrom("rel", "", "/home/u"), absPath("rel"));
  EXPECT_EQ(rootDirFrom("", t.file("portable/wendlor-panel"), "/home/u"), t.file("portable"));
  EXPECT_EQ(rootDirFrom("", t.file("notportable/wendlor-panel"), "/home/u"), "/home/u/Wendlor");
  // A link counts by its target's folder, not its own.
  EXPECT_EQ(rootDirFrom("", t.file("links/wendlor-panel"), "/home/u"), t.file("portable"));
  // via-link resolves into other/, which has no settings file, so the home fallback is used.
  EXPECT_EQ(rootDirFrom("", t.file("portable/via-link"), "/home/u"), "/home/u/Wendlor");
  // With neither an executable nor a home, the root falls back to a folder under /tmp.
  EXPECT_EQ(rootDirFrom("", "", ""), "/tmp/Wendlor");
}

// sendmailRoot returns true only when "--sendmail" is present. The last "--root" after it that has
// a value wins and is kept as given, even when relative. A "--root" before it, or one with no
// value, leaves rootDir().
TEST(RootDir, SendmailArguments) {
  std::string root;
  EXPECT_FALSE(sendmailRoot({"wendlor-panel", "status"}, root));
  ASSERT_TRUE(sendmailRoot({"x", "--sendmail", "--root", "/x", "--root", "/y"}, root));
  EXPECT_EQ(root, "/y");
  ASSERT_TRUE(sendmailRoot({"x", "--root", "/x", "--sendmail"}, root));
  EXPECT_EQ(root, rootDir());
  ASSERT_TRUE(sendmailRoot({"x", "--sendmail", "--root", "rel"}, root));
  EXPECT_EQ(root, "rel");
  ASSERT_TRUE(sendmailRoot({"x", "--sendmail", "--root"}, root));
  EXPECT_EQ(root, rootDir());
}
