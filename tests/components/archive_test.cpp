/*
 * Tests how components unpack archives built by the Python fixture. The top folder that holds the
 * component's marker file becomes the component folder. Entries outside it, hard links and paths
 * that escape through names or links are skipped, and modes are normalized. The old folder is
 * moved aside under a .old- name and removed, and no node.new or phpmyadmin.new folder is left.
 * The Unpack fixture keeps archives in a second temporary folder, so tree() sees only what
 * unpacking wrote under the root.
 */
#include "components/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "components/component.h"
#include "tests/components/archive_fixture.h"

namespace fs = std::filesystem;

namespace {

struct Unpack : ::testing::Test {
  TempDir t, src;  // the root folder, and a folder outside it for the archives
  std::shared_ptr<App> a;
  Component* node = nullptr;
  Component* pma = nullptr;
  void SetUp() override {
    a = makeTestApp(t.path);
    node = findComponent(*a, "nodejs");
    pma = findComponent(*a, "phpmyadmin");
  }
  // Fails the test if the builder reports an error, but still returns the path.
  std::string archive(const std::string& name, const std::vector<ArchiveEntry>& entries) {
    std::string p = src.file(name);
    EXPECT_EQ(makeArchive(p, entries), "");
    return p;
  }
  // Every path under the root folder, links not followed.
  std::set<std::string> tree() {
    std::set<std::string> out;
    // The iterator doesn't follow directory links by default, so a link pointing outside the root
    // isn't walked.
    for (auto it = fs::recursive_directory_iterator(t.path); it != fs::recursive_directory_iterator(); ++it)
      out.insert(fs::relative(it->path(), t.path).string());
    return out;
  }
  mode_t modeOf(const std::string& rel) {
    // The zeroed struct makes a missing path report mode 0; lstat gives a link's own mode.
    struct stat st {};
    lstat(t.file(rel).c_str(), &st);
    return st.st_mode;
  }
};

// Cleaning is lexical: a .. above a relative start is kept, a .. above / is dropped, and an empty
// result is ".".
TEST(CleanSlashPath, MatchesLexicalCleaning) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"a/b/../c/", "a/c"}, {"./a//b/.", "a/b"}, {"../x", "../x"}, {"a/../../x", "../x"},
               {"/a/../../x", "/x"}, {"", "."},        {"a/..", "."},       {"..", ".."}};
  for (auto& c : cases) EXPECT_EQ(cleanSlashPath(c.in), c.want) << c.in;
}

// bin/node marks the top folder, whose contents land in node/. The hard link and ./other, which
// lies outside the top, are skipped. Modes 0444 and 0 both come out as 0644, while 0755 and 0700
// stay.
TEST_F(Unpack, TarballKeepsModesAndInsideLinks) {
  std::string tgz = archive("node.tar.gz", {
      {"./node-v9.1.0-linux-x64/", "dir", "", 0755},
      {"./node-v9.1.0-linux-x64/bin/node", "file", "#!/bin/sh\n", 0755},
      {"./node-v9.1.0-linux-x64/lib/node_modules/npm/bin/npm-cli.js", "file", "cli", 0644},
      {"./node-v9.1.0-linux-x64/bin/npm", "link", "../lib/node_modules/npm/bin/npm-cli.js"},
      {"./node-v9.1.0-linux-x64/m/private", "file", "x", 0700},
      {"./node-v9.1.0-linux-x64/m/readonly", "file", "x", 0444},
      {"./node-v9.1.0-linux-x64/m/none", "file", "x", 0},
      {"./node-v9.1.0-linux-x64/a:b", "file", "colon"},
      {"./node-v9.1.0-linux-x64/hard", "hard", "node-v9.1.0-linux-x64/bin/node"},
      {"./other/outside-top", "file", "not ours"},
  });
  ASSERT_EQ(node->unpack(tgz), "");
  EXPECT_EQ(readText(t.file("node/bin/npm")), "cli");
  EXPECT_EQ(fs::read_symlink(t.file("node/bin/npm")).string(), "../lib/node_modules/npm/bin/npm-cli.js");
  struct {
    const char* rel;
    mode_t mode;
  } modes[] = {{"node/bin/node", 0755}, {"node/m/private", 0700}, {"node/m/readonly", 0644}, {"node/m/none", 0644}};
  for (auto& m : modes) EXPECT_EQ(modeOf(m.rel) & 07777, m.mode) << m.rel;
  EXPECT_EQ(readText(t.file("node/a:b")), "colon");  // tar names may hold ':'
  EXPECT_FALSE(pathExists(t.file("node/hard")));
  EXPECT_FALSE(pathExists(t.file("node/outside-top")));
  EXPECT_FALSE(pathExists(t.file("node.new")));
}

TEST_F(Unpack, HostileTarballsWriteNothingOutside) {
  // The pid-tagged name lets the test look for escapes in /tmp, where the absolute link pointed.
  const std::string tag = "wl-esc-" + std::to_string(getpid());
  auto before = tree();
  std::string tgz = archive("evil.tar.gz", {
      {"n/bin/node", "file", "ok", 0755},
      {"n/../../" + tag + "-dotdot", "file", "x"},
      {"n/../../../" + tag + "-deep", "file", "x"},
      {"/" + tag + "-abs/bin/node", "file", "x"},
      {"n/abs", "link", "/tmp"},
      {"n/up", "link", ".."},
      {"n/d/l1", "link", ".."},  // the folder itself: fine on its own
      {"n/chain", "link", "d/l1/.."},  // looks inside, leads to the root folder
      {"n/chain/" + tag + "-via-chain", "file", "x"},
      {"n/d/l1/d/" + tag + "-via-link", "file", "x"},
      {"n/abs/" + tag + "-via-abs", "file", "x"},
  });
  ASSERT_EQ(node->unpack(tgz), "");
  auto after = tree();
  for (auto& p : after) {
    if (!before.count(p)) {
      EXPECT_TRUE(p == "node" || p.rfind("node/", 0) == 0) << p;
    }
  }
  for (auto& name : fs::directory_iterator("/tmp")) EXPECT_EQ(name.path().string().find(tag), std::string::npos);
  // Skipped links leave their names free: an entry below one lands in a real folder inside.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(t.file("node/abs"))));
  EXPECT_TRUE(fileExists(t.file("node/abs/" + tag + "-via-abs")));
  EXPECT_FALSE(pathExists(t.file("node/up")));
  EXPECT_FALSE(pathExists(t.file("node/chain")));  // dropped once the chain is known
  // d/l1 points back at n and is kept, yet an entry whose path passes through it is not written.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(t.file("node/d/l1"))));
  EXPECT_FALSE(pathExists(t.file("node/d/l1/d/" + tag + "-via-link")));
  for (auto& p : after) {
    if (p.find("-via-chain") != std::string::npos || p.find("-via-link") != std::string::npos) ADD_FAILURE() << p;
  }
  EXPECT_EQ(readText(t.file("node/bin/node")), "ok");
}

// Per these cases, the top folder is the shallowest one holding index.php, matched in any letter
// case, and backslashes separate folders. Names with '..' or ':' and entries outside the top are
// skipped. A stored dir entry still makes its folder.
TEST_F(Unpack, ZipTopFolderRules) {
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    std::vector<std::string> want, absent;
  } cases[] = {
      {"marker at the top level", {{"index.php", "file", "top"}, {"lib/x.php", "file", "x"}}, {"index.php", "lib/x.php"}, {}},
      {"two depths", {{"a/b/index.php", "file", "deep"}, {"a/index.php", "file", "a"}, {"a/c.txt", "file", "c"}},
       {"index.php", "b/index.php", "c.txt"}, {"a"}},
      {"backslashes", {{"pma\\INDEX.PHP", "file", "w"}, {"pma\\libs\\y.php", "file", "y"}}, {"INDEX.PHP", "libs/y.php"}, {}},
      {"skipped names",
       {{"p/index.php", "file", "i"}, {"p/../escape.php", "file", "x"}, {"p/c:evil", "file", "x"},
        {"p/sub/", "dir", ""}, {"q/outside.php", "file", "x"}},
       {"index.php", "sub"}, {"c:evil", "outside.php"}},
  };
  for (auto& c : cases) {
    std::string zip = archive("pma.zip", c.entries);
    ASSERT_EQ(pma->unpack(zip), "") << c.what;
    for (auto& w : c.want) EXPECT_TRUE(pathExists(t.file("phpmyadmin/" + w))) << c.what << ": " << w;
    for (auto& w : c.absent) EXPECT_FALSE(pathExists(t.file("phpmyadmin/" + w))) << c.what << ": " << w;
    EXPECT_FALSE(pathExists(t.file("escape.php"))) << c.what;
    EXPECT_FALSE(pathExists(src.file("escape.php"))) << c.what;
  }
  EXPECT_EQ(modeOf("phpmyadmin/index.php") & 07777, 0755u);  // zip modes are not used
}

TEST_F(Unpack, ZipProgressCountsEntriesOutsideTheTop) {
  std::string zip = archive("p.zip", {{"p/index.php", "file", std::string(100, 'i')},
                                      {"junk/big.bin", "file", std::string(900, 'j')}});
  // total sums every entry's uncompressed size, 100 + 900 = 1000, while progress counts only the
  // 100 bytes written. Both are read under mu.
  long long seenTotal = 0, seenDone = 0;
  ASSERT_EQ(pma->unpack(zip), "");
  {
    std::lock_guard<std::mutex> l(pma->mu);
    seenTotal = pma->total;
    seenDone = pma->progress;
  }
  EXPECT_EQ(seenTotal, 1000);
  EXPECT_EQ(seenDone, 100);
}

// A missing marker, including bin/NODE in a tarball, returns an error before the existing folder
// is touched, and so does an unreadable zip. No staging folder is left.
TEST_F(Unpack, WithoutTheMarkerNothingChanges) {
  writeText(t.file("node/bin/node"), "old");
  std::string tgz = archive("x.tar.gz", {{"x/bin/NODE", "file", "case differs"}});
  EXPECT_EQ(node->unpack(tgz), "this archive doesn't look like Node.js (no bin/node inside)");
  std::string zip = archive("x.zip", {{"x/readme.txt", "file", "no marker"}});
  EXPECT_EQ(pma->unpack(zip), "this zip doesn't look like phpMyAdmin (no index.php inside)");
  std::string bad = src.file("broken.zip");
  writeText(bad, "not a zip at all");
  EXPECT_NE(pma->unpack(bad), "");
  EXPECT_EQ(readText(t.file("node/bin/node")), "old");
  EXPECT_FALSE(pathExists(t.file("node.new")));
  EXPECT_FALSE(pathExists(t.file("phpmyadmin.new")));
}

// An update keeps config.inc.php from the old folder over the shipped one, at 0644, and removes
// the .old- folder once the swap is done.
TEST_F(Unpack, UpdateKeepsTheUsersFilesAndRemovesTheOldFolder) {
  writeText(t.file("phpmyadmin/index.php"), "old");
  writeText(t.file("phpmyadmin/config.inc.php"), "<?php // mine");
  std::string zip = archive("new.zip", {{"p/index.php", "file", "new"}, {"p/config.inc.php", "file", "shipped"}});
  ASSERT_EQ(pma->unpack(zip), "");
  EXPECT_EQ(readText(t.file("phpmyadmin/index.php")), "new");
  EXPECT_EQ(readText(t.file("phpmyadmin/config.inc.php")), "<?php // mine");
  EXPECT_EQ(modeOf("phpmyadmin/config.inc.php") & 07777, 0644u);
  for (auto& p : tree()) EXPECT_EQ(p.find(".old-"), std::string::npos) << p;
}

TEST_F(Unpack, AFolderThatCantBeMovedAsideStaysUntouched) {
  writeText(t.file("phpmyadmin/index.php"), "old");
  // The old-folder name is taken (and not empty) for the next seconds, so the rename fails.
  std::time_t now = std::time(nullptr);
  // The aside name holds the Unix time in seconds, so filling the next five seconds' names with
  // non-empty folders makes the rename fail throughout the unpack.
  for (int i = 0; i < 5; i++) writeText(t.file("phpmyadmin.old-" + std::to_string(now + i) + "/x"), "busy");
  std::string zip = archive("new.zip", {{"p/index.php", "file", "new"}});
  std::string err = pma->unpack(zip);
  EXPECT_EQ(err.rfind("the phpmyadmin folder is in use (rename ", 0), 0u) << err;
  EXPECT_NE(err.find(". Close any program using it and try again."), std::string::npos) << err;
  EXPECT_EQ(readText(t.file("phpmyadmin/index.php")), "old");
  EXPECT_FALSE(pathExists(t.file("phpmyadmin.new")));
}

TEST_F(Unpack, AFailedLastRenamePutsTheOldFolderBack) {
  writeText(t.file("node/bin/node"), "old");
  // node.missing doesn't exist, so the rename into place fails after the old folder was moved
  // aside, and swapIn must move it back.
  std::string err = node->swapIn(t.file("node.missing"), t.file("node"));
  EXPECT_NE(err, "");
  EXPECT_EQ(readText(t.file("node/bin/node")), "old");
  for (auto& p : tree()) EXPECT_EQ(p.find(".old-"), std::string::npos) << p;
}

TEST_F(Unpack, SingleFileOutOfATarball) {
  std::string tgz = archive("c.tgz", {{"x/composer.phar.d/", "dir", ""}, {"x/bin/composer.phar", "file", "phar"}});
  // The entry is found by its base name, so x/bin/composer.phar matches and the folder
  // composer.phar.d doesn't. The file is written with mode 0755.
  ASSERT_EQ(extractTgzFile(tgz, "composer.phar", t.file("c.phar")), "");
  EXPECT_EQ(readText(t.file("c.phar")), "phar");
  EXPECT_EQ(modeOf("c.phar") & 07777, 0755u);
  EXPECT_EQ(extractTgzFile(tgz, "other.phar", t.file("o.phar")), "other.phar not found in the archive");
}

}  // namespace
