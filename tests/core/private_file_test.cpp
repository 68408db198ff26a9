// Private files and folders written under a temporary name: nothing stands
// under the real name before it is complete, nothing is ever replaced, and
// only the temporaries of writers that are gone are cleared away. Part files
// (not private) replace their target, and only once they are moved.
#include "core/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/files.h"
#include "tests/test_util.h"

namespace {

// An ASSERT inside a helper only returns from the helper, so a failed write does not stop the
// calling test's later checks.
void put(PrivateFile& f, const std::string& text) { ASSERT_EQ(writeAllFd(f.fd, text.data(), text.size()), ""); }

TEST(PrivateFile, AppearsWholeUnderItsNameOnlyWhenCommitted) {
  TempDir t;
  std::string dir = t.file("b");
  mkdirAll(dir);
  PrivateFile f;
  ASSERT_EQ(f.create(dir, "shop-20240101-120000", ".sql"), "");
  // Before commit only the temporary exists: a part name in the target's own folder, and the
  // folder's only entry, as the listing below shows.
  EXPECT_TRUE(isPartName(baseName(f.tmpPath))) << f.tmpPath;
  EXPECT_EQ(dirName(f.tmpPath), dir);
  EXPECT_EQ(modeOf(f.tmpPath), 0600);  // private from its creation on
  put(f, "CREATE TABLE t;\n");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{baseName(f.tmpPath)});
  // commit gives the finished file its real name, base plus suffix, and no temporary is left
  // behind.
  ASSERT_EQ(f.commit(), "");
  EXPECT_EQ(f.path, dir + "/shop-20240101-120000.sql");
  EXPECT_EQ(readText(f.path), "CREATE TABLE t;\n");
  EXPECT_EQ(modeOf(f.path), 0600);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"shop-20240101-120000.sql"});
}

TEST(PrivateFile, NeverReplacesAFileOfTheSameName) {
  TempDir t;
  std::string dir = t.file("b");
  mkdirAll(dir);
  writeText(dir + "/site-1.zip", "older");
  PrivateFile a, b;
  ASSERT_EQ(a.create(dir, "site-1", ".zip"), "");
  ASSERT_EQ(b.create(dir, "site-1", ".zip"), "");
  put(a, "a");
  put(b, "b");
  // b commits first, so with the plain name taken it gets the first free numbered name, -2, and a
  // then gets -3; the older file keeps its text.
  ASSERT_EQ(b.commit(), "");
  ASSERT_EQ(a.commit(), "");
  EXPECT_EQ(readText(dir + "/site-1.zip"), "older");
  EXPECT_EQ(readText(b.path), "b");
  EXPECT_EQ(readText(a.path), "a");
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{"site-1-2.zip", "site-1-3.zip", "site-1.zip"}));
}

TEST(PrivateFile, DiscardedOrAbandonedLeavesNothing) {
  TempDir t;
  std::string dir = t.file("b");
  mkdirAll(dir);
  {
    // f leaves scope with neither commit nor discard, and the empty listing below shows that its
    // half-written temporary is gone all the same.
    PrivateFile f;
    ASSERT_EQ(f.create(dir, "x", ".zip"), "");
    put(f, "half");
  }
  PrivateFile g;
  ASSERT_EQ(g.create(dir, "y", ".zip"), "");
  g.discard();
  EXPECT_EQ(listDir(dir), std::vector<std::string>{});
  // A folder that doesn't exist makes create return an error text; in these calls an empty text is
  // success.
  EXPECT_NE(g.create(t.file("missing"), "z", ".zip"), "");
}

TEST(PrivateFile, ClearsOnlyTheTemporariesOfWritersThatAreGone) {
  TempDir t;
  std::string dir = t.file("b");
  mkdirAll(dir + "/.2024-01-01.part-dead");
  writeText(dir + "/.2024-01-01.part-dead/shop.sql", "half");
  writeText(dir + "/.big-1.zip.part-dead", "half");  // nobody holds it: its writer died
  writeText(dir + "/keep.zip", "kept");
  writeText(dir + "/.hidden", "kept");
  writeText(t.file("outside"), "kept");
  // Even with a part name, a link is kept, and the file it leads to keeps its text.
  ASSERT_EQ(symlink(t.file("outside").c_str(), (dir + "/.evil.part-ee").c_str()), 0);
  PrivateFile live;
  ASSERT_EQ(live.create(dir, "live", ".zip"), "");
  PrivateFolder liveDay;
  ASSERT_EQ(liveDay.create(dir, "2024-01-02"), "");

  // Creating another file in the folder clears the dead temporary file and folder, while the
  // temporaries still held by live and liveDay stay.
  PrivateFile next;
  ASSERT_EQ(next.create(dir, "next", ".zip"), "");
  std::vector<std::string> want{".evil.part-ee", ".hidden", baseName(live.tmpPath), baseName(liveDay.tmpPath),
                                baseName(next.tmpPath), "keep.zip"};
  // Sorted to compare in the same order as the listing.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(dir), want);
  EXPECT_EQ(readText(t.file("outside")), "kept");
}

TEST(PrivateFile, SweepBelowClearsDeadTemporariesAtEveryLevelButNotLivingOnes) {
  TempDir t;
  std::string top = t.file("b");
  mkdirAll(top + "/db/daily/2024-01-01");
  mkdirAll(top + "/kept-out");
  writeText(top + "/db/.x.sql.part-dead", "half");
  writeText(top + "/db/daily/2024-01-01/.y.sql.part-dead", "half");
  writeText(top + "/db/daily/2024-01-01/y.sql", "whole");
  writeText(top + "/kept-out/.z.part-dead", "theirs");
  PrivateFile live;
  ASSERT_EQ(live.create(top + "/db", "live", ".sql"), "");
  PrivateFolder liveDay;
  ASSERT_EQ(liveDay.create(top + "/db/daily", "2024-01-02"), "");
  PrivateFile inLiveDay;
  ASSERT_EQ(inLiveDay.create(liveDay.tmpPath, "w", ".sql"), "");

  // The sweep reaches nested levels below top but skips the listed folder, whose dead-looking
  // temporary stays.
  removeStalePartsBelow(top, 8, {top + "/kept-out"});
  EXPECT_EQ(listDir(top + "/db"), (std::vector<std::string>{baseName(live.tmpPath), "daily"}));
  EXPECT_EQ(listDir(top + "/db/daily/2024-01-01"), std::vector<std::string>{"y.sql"});
  // A file still being written inside a live temporary folder survives, as does that folder.
  EXPECT_TRUE(fileExists(inLiveDay.tmpPath));
  EXPECT_TRUE(fileExists(top + "/kept-out/.z.part-dead"));
}

TEST(PrivateFolder, AppearsWithItsFilesInOneStep) {
  TempDir t;
  std::string daily = t.file("daily");
  mkdirAll(daily);
  PrivateFolder day;
  ASSERT_EQ(day.create(daily, "2024-01-01"), "");
  // The temporary folder is private from the start, and nothing stands under the real name until
  // commit.
  EXPECT_EQ(modeOf(day.tmpPath), 0700);
  EXPECT_FALSE(pathExists(daily + "/2024-01-01"));
  // Files are written inside the folder while it is still temporary.
  PrivateFile dump;
  ASSERT_EQ(dump.create(day.tmpPath, "shop-1", ".sql"), "");
  put(dump, "dump");
  ASSERT_EQ(dump.commit(), "");
  // The file inside is committed within the temporary folder first, then the folder itself, so the
  // folder's name and its contents appear together.
  ASSERT_EQ(day.commit(), "");
  EXPECT_EQ(listDir(daily), std::vector<std::string>{"2024-01-01"});
  EXPECT_EQ(readText(daily + "/2024-01-01/shop-1.sql"), "dump");

  // A day that exists already is never replaced.
  PrivateFolder again;
  ASSERT_EQ(again.create(daily, "2024-01-01"), "");
  // Unlike PrivateFile, which falls back to a numbered name, a folder's commit fails when the name
  // exists, and no numbered folder appears beside the existing one.
  EXPECT_NE(again.commit(), "");
  EXPECT_EQ(listDir(daily), std::vector<std::string>{"2024-01-01"});
  EXPECT_EQ(readText(daily + "/2024-01-01/shop-1.sql"), "dump");
}

TEST(PartFile, ReplacesItsTargetOnlyWhenMovedAndIsNeverSweptBeforeThat) {
  // A known mask of 022 makes the created mode checkable: 0666 asked for, less 022, gives 0644;
  // the old mask is put back at the end.
  mode_t mask = umask(022);
  TempDir t;
  std::string dir = t.file("downloads");
  std::string target = dir + "/pma.zip";
  struct Case {
    const char* what;
    std::function<void()> before;
  } cases[] = {
      {"no file yet", [] {}},
      {"an older file", [&] { writeText(target, "older"); }},
      {"a link to a file outside", [&] { ASSERT_EQ(symlink(t.file("outside").c_str(), target.c_str()), 0); }},
  };
  for (auto& c : cases) {
    // Each case starts from an empty downloads folder and a fresh outside file.
    std::filesystem::remove_all(dir);
    mkdirAll(dir);
    writeText(t.file("outside"), "root's own");
    c.before();
    PartFile f;
    ASSERT_EQ(f.create(target, 0666), "") << c.what;
    EXPECT_TRUE(isPartName(baseName(f.tmpPath))) << f.tmpPath;
    EXPECT_EQ(dirName(f.tmpPath), dir) << c.what;
    EXPECT_EQ(modeOf(f.tmpPath), 0644) << "the mode before the file-creation mask";
    ASSERT_EQ(writeAllFd(f.fd, "new", 3), "");
    // closeFile only closes the descriptor; the file keeps its part name until moveTo.
    ASSERT_TRUE(f.closeFile()) << c.what;
    // Closed but not yet moved: the next writer in the folder leaves it alone.
    PartFile other;
    ASSERT_EQ(other.create(dir + "/other.zip", 0666), "");
    ASSERT_TRUE(fileExists(f.tmpPath)) << c.what << ": swept before it was moved";
    // moveTo renames over the target, so an older file or a link at that name is replaced, and the
    // file the link leads to is not written.
    ASSERT_TRUE(f.moveTo(target)) << c.what;
    other.discard();
    EXPECT_EQ(readText(target), "new") << c.what;
    EXPECT_EQ(modeOf(target), 0644) << c.what << ": the link itself was replaced";
    EXPECT_EQ(readText(t.file("outside")), "root's own") << c.what;
    // other was discarded, so only the target remains in the folder.
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"pma.zip"}) << c.what;
  }
  umask(mask);
}

TEST(PartFile, GoesWhenDiscardedOrWhenTheMoveFails) {
  TempDir t;
  std::string dir = t.file("tools");
  mkdirAll(dir + "/frpc/inside");  // a folder in the way: the move fails
  std::string tmp;
  {
    PartFile f;
    ASSERT_EQ(f.create(dir + "/frpc", 0755), "");
    tmp = f.tmpPath;
    // The folder at the target makes the rename fail, and the failure by itself does not delete
    // the temporary.
    EXPECT_FALSE(f.moveTo(dir + "/frpc"));
    EXPECT_TRUE(fileExists(tmp)) << "kept until it is discarded";
  }
  // Leaving scope removes the temporary that the failed move kept.
  EXPECT_FALSE(pathExists(tmp));
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"frpc"});
  PartFile g;
  // A failed create names the target's path in its error, and leaves fd at -1 and tmpPath empty.
  EXPECT_EQ(g.create(t.file("missing/frpc"), 0755), "open " + t.file("missing/frpc") + ": no such file or directory");
  EXPECT_EQ(g.fd, -1);
  EXPECT_EQ(g.tmpPath, "");
}

TEST(PrivateFile, PartNames) {
  struct Case {
    const char* name;
    bool part;
  } cases[] = {
      {".shop-1.sql.part-0a1b2c", true}, {".2024-01-01.part-ff", true}, {"shop-1.sql.part-0a", false},
      {"shop-1.sql", false},             {".hidden", false},            {".", false},
      // A user's own names that only look alike: no name before the mark, or no hex after it.
      {".part-0a1b", false},             {".notes.part-two", false},    {".x.part-", false},
  };
  // Taken together, the cases make a part name a leading dot, a non-empty name, the mark .part-,
  // and at least one hex digit after it; without the leading dot it is an ordinary file.
  for (auto& c : cases) EXPECT_EQ(isPartName(c.name), c.part) << c.name;
}

}  // namespace
