/*
 * Runs preparePHPWrites as root against each kind of entry that can sit at logs/php_error.log: a
 * symlink, a hard link, a file owned by another account, a FIFO, and nothing at all. Only in the
 * last case, where preparePHPWrites creates the file itself, does the worker account end up as
 * owner. The test is skipped unless it runs as root on a system with a www-data account.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app.h"
#include "core/files.h"
#include "servers/worker_user.h"
#include "tests/test_util.h"

namespace {

// Uses lstat so a symlink's own owner is read, not its target's. A failed lstat leaves the struct
// zeroed and returns 0, root's uid.
uid_t ownerOf(const std::string& path) {
  struct stat st{};
  lstat(path.c_str(), &st);
  return st.st_uid;
}

// Whoever can write logs/ must not get another file handed to www-data.
TEST(PHPErrorLog, OnlyThePanelsOwnRegularFileChangesHands) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* worker = getpwnam("www-data");
  if (!worker) GTEST_SKIP() << "no www-data account";
  uid_t workerUid = worker->pw_uid;
  TempDir t;
  auto a = makeTestApp(t.path);
  std::string log = t.file("logs/php_error.log");
  mkdirAll(t.file("logs"));

  std::string shadow = t.file("shadow");
  writeText(shadow, "secret");
  ASSERT_EQ(symlink(shadow.c_str(), log.c_str()), 0);
  preparePHPWrites(*a);
  EXPECT_EQ(ownerOf(shadow), 0u) << "a link's target keeps its owner";
  EXPECT_EQ(readText(shadow), "secret");

  unlink(log.c_str());
  ASSERT_EQ(link(shadow.c_str(), log.c_str()), 0);
  preparePHPWrites(*a);
  EXPECT_EQ(ownerOf(shadow), 0u) << "a hard link's file keeps its owner";

  unlink(log.c_str());
  writeText(log, "");
  ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
  preparePHPWrites(*a);
  EXPECT_EQ(ownerOf(log), 65534u) << "another account's file is left alone";

  unlink(log.c_str());
  ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
  preparePHPWrites(*a);  // returns: a FIFO with no reader is refused, not waited on
  // Still owned by root: the FIFO was not handed over.
  EXPECT_EQ(ownerOf(log), 0u);

  unlink(log.c_str());
  preparePHPWrites(*a);
  EXPECT_TRUE(S_ISREG([&] { struct stat st{}; lstat(log.c_str(), &st); return st.st_mode; }()));
  EXPECT_EQ(ownerOf(log), workerUid) << "a missing log is made for the workers";
}

}  // namespace
