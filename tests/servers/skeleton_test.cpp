/*
 * Checks ensureSkeleton and appWarnings against temporary root folders. A fresh root gets its
 * standard folders, a welcome site and one log line, and a second run logs nothing more. A path
 * already at htdocs, whether folder or file, is left as it is. Under root, another account's
 * config/ comes back as a named error, while a link at tmp/ is still replaced by a folder. Each
 * test builds its own App on a TempDir, so no state carries from one test to the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app.h"
#include "core/files.h"
#include "core/monitor.h"
#include "servers/skeleton.h"
#include "tests/test_util.h"

// Calls ensureSkeleton twice on one App, so the check at the end shows that creating htdocs is
// what logs: the second call finds htdocs and adds no entry.
TEST(Skeleton, FreshRootGetsFoldersAndTheWelcomeSite) {
  TempDir t;
  auto a = makeTestApp(t.path);
  ensureSkeleton(*a);
  for (const char* d : {"logs", "tmp", "config", "downloads", "data", "htdocs", "htdocs/wendlor"})
    EXPECT_TRUE(dirExists(t.file(d))) << d;
  EXPECT_EQ(readText(t.file("htdocs/wendlor/phpinfo.php")),
            "<?php\n// Shows your PHP settings. Wendlor Panel only serves this on your own computer.\nphpinfo();\n");
  // Only the marker phrase is checked, so the welcome page's wording can change without breaking
  // this test.
  EXPECT_NE(readText(t.file("htdocs/index.php")).find("It works!"), std::string::npos);
  auto logs = a->logsSince(0);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Msg, "Created htdocs with a welcome page. Put your websites in " + t.file("htdocs") + ".");
  ensureSkeleton(*a);
  EXPECT_EQ(a->logsSince(0).size(), 1u);
}

// An empty htdocs that already exists stays empty and logs nothing, so an existing htdocs gets no
// welcome files.
TEST(Skeleton, ExistingHtdocsIsLeftAlone) {
  TempDir t;
  mkdirAll(t.file("htdocs"));
  auto a = makeTestApp(t.path);
  ensureSkeleton(*a);
  EXPECT_TRUE(listDir(t.file("htdocs")).empty());
  EXPECT_TRUE(a->logsSince(0).empty());
}

// A regular file at htdocs is neither replaced nor written into, yet one log entry still appears.
TEST(Skeleton, HtdocsAsAFileStillLogs) {
  TempDir t;
  writeText(t.file("htdocs"), "not a folder");
  auto a = makeTestApp(t.path);
  ensureSkeleton(*a);
  EXPECT_EQ(a->logsSince(0).size(), 1u);
  EXPECT_EQ(readText(t.file("htdocs")), "not a folder");
}

// The app root has a space in its path. Each warning is turned into its level plus ":action" when
// it has an action, so the expected list also requires that neither warning carries an action.
TEST(Warnings, RootedAndSpacedPaths) {
  TempDir t;
  auto a = makeTestApp(t.file("My Sites/Wendlor"));
  auto w = appWarnings(*a);
  std::vector<std::string> levels;
  for (auto& x : w) levels.push_back(x.level + (x.action.empty() ? "" : ":" + x.action));
  // This machine has apt-get and runs the tests as root.
  std::vector<std::string> want;
  // The "warn" entry is expected only when the tests run with effective uid 0, and it comes before
  // the spaced-path "info".
  if (geteuid() == 0) want.push_back("warn");
  want.push_back("info");
  EXPECT_EQ(levels, want);
  EXPECT_EQ(w.back().text,
            "The folder path has spaces in it. It works, but some PHP tools behave better in a path like ~/Wendlor.");
}

// Under root the standard folders are checked before use: another account's
// folder or a link stops the servers with the folder named, while whatever
// stands at tmp/ (which holds nothing to keep) is replaced.
TEST(Skeleton, ARootPanelChecksItsFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir t;
  auto a = makeTestApp(t.file("r"));
  writeText(t.file("outside/secret"), "root's");
  mkdirAll(t.file("r/config"));
  ASSERT_EQ(chown(t.file("r/config").c_str(), 54321, 54321), 0);
  // tmp/ is made a link to a folder outside the root that holds a file of root's, so the checks
  // below can see whether anything went through the link.
  ASSERT_EQ(symlink(t.file("outside").c_str(), t.file("r/tmp").c_str()), 0);
  // Only config/ is named in the error. The checks below show that tmp/ was still replaced during
  // this same call.
  std::string err = ensureSkeleton(*a);
  EXPECT_EQ(err, t.file("r/config") +
                     " belongs to another account (user 54321). A panel run as root uses only folders of root's in its "
                     "root folder.");
  struct stat st{};
  // lstat looks at what stands at tmp/ itself, so a link that survived would show as a link and
  // not as its target's folder.
  ASSERT_EQ(lstat(t.file("r/tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the link at tmp/ made way for a folder";
  EXPECT_EQ(modeOf(t.file("outside")), 0755);
  EXPECT_EQ(readText(t.file("outside/secret")), "root's");

  // Once config/ is root's again, a second call on the same App returns no error.
  ASSERT_EQ(chown(t.file("r/config").c_str(), 0, 0), 0);
  EXPECT_EQ(ensureSkeleton(*a), "");
}
