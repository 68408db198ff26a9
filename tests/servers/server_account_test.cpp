// Under a root panel MariaDB runs as another account: what the panel hands to
// that account before a start, and what it never lets change hands. Changing
// owners needs root, as CI runs; a normal user's run skips these.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/text.h"
#include "servers/mysql.h"
#include "servers/server_account.h"
#include "tests/test_util.h"

namespace {

ServerAccount nobodyAccount() {
  auto group = systemAccountGroup("nobody");
  return switchedServerAccount({"nobody", group ? *group : "nogroup"});
}

// The owner's user id of a path itself (a link's own), -1 when missing.
long pathOwnerId(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? long(st.st_uid) : -1;
}

#define SKIP_UNLESS_ROOT_FOR_OWNERS() \
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root"

}  // namespace

TEST(ServerAccount, ServerFilesFolderIsHandedToTheServersAccount) {
  SKIP_UNLESS_ROOT_FOR_OWNERS();
  ServerAccount acc = nobodyAccount();
  ASSERT_TRUE(acc.known);
  struct Case {
    const char* name;
    long ownerBefore;  // -1: missing
    long ownerAfter;
    const char* error;
  } cases[] = {
      {"made when missing", -1, long(acc.uid), ""},
      {"root's from an earlier start changes hands", 0, long(acc.uid), ""},
      {"the account's own stays", long(acc.uid), long(acc.uid), ""},
      {"a third account's is refused", 54321, 54321, "belongs to another account"},
  };
  for (auto& c : cases) {
    TempDir d;
    std::string dir = d.file("mysql-files");
    if (c.ownerBefore >= 0) {
      mkdir(dir.c_str(), 0755);
      ASSERT_EQ(chown(dir.c_str(), uid_t(c.ownerBefore), gid_t(-1)), 0);
    }
    std::string err = prepareServerFilesFolder(dir, acc.uid, acc.gid);
    EXPECT_TRUE(*c.error ? contains(err, c.error) : err.empty()) << c.name << ": " << err;
    EXPECT_EQ(pathOwnerId(dir), c.ownerAfter) << c.name;
    if (!*c.error) {
      EXPECT_EQ(modeOf(dir), 0700) << c.name;
    }
  }
}

TEST(ServerAccount, StartFilesOfAnEarlierRootStartChangeHands) {
  SKIP_UNLESS_ROOT_FOR_OWNERS();
  ServerAccount acc = nobodyAccount();
  TempDir t;
  auto app = makeTestApp(t.file("r"));
  for (auto dir : {"config", "logs", "tmp", "data"}) mkdirAll(t.file(std::string("r/") + dir), 0755);
  writeText(t.file("r/data/mysql/mysql/db.frm"), "x");
  chmod(t.file("r/data/mysql").c_str(), 0700);
  writeText(t.file("r/logs/mysql_error.log"), "old lines\n");
  writeText(t.file("outside/secret"), "root's");

  ASSERT_EQ(prepareMySQLAccountFiles(*app, acc), "");
  EXPECT_EQ(pathOwnerId(t.file("r/data/mysql")), long(acc.uid));
  EXPECT_EQ(pathOwnerId(t.file("r/data/mysql/mysql/db.frm")), long(acc.uid));
  EXPECT_EQ(pathOwnerId(t.file("r/logs/mysql_error.log")), long(acc.uid)) << "the server opens its log after leaving root";
  EXPECT_EQ(readText(t.file("r/logs/mysql_error.log")), "old lines\n");
  EXPECT_EQ(pathOwnerId(t.file("r/logs")), 0) << "the folder stays root's";
  EXPECT_EQ(pathOwnerId(t.file("r/tmp/mysql")), long(acc.uid)) << "socket, pid file and temporary files: the account's own folder";
  EXPECT_EQ(pathOwnerId(t.file("r/tmp")), 0);
  EXPECT_EQ(modeOf(t.file("r/tmp")), 0755) << "tmp/ stays root's alone";

  // A link or a third account's folder at the name goes; nothing is followed.
  for (int planted = 0; planted < 2; planted++) {
    removeTreeNoFollow(t.file("r/tmp/mysql"));
    if (planted == 0) {
      ASSERT_EQ(symlink(t.file("outside").c_str(), t.file("r/tmp/mysql").c_str()), 0);
    } else {
      mkdir(t.file("r/tmp/mysql").c_str(), 0777);
      ASSERT_EQ(chown(t.file("r/tmp/mysql").c_str(), 54321, 54321), 0);
    }
    ASSERT_EQ(prepareMySQLAccountFiles(*app, acc), "") << planted;
    EXPECT_EQ(pathOwnerId(t.file("r/tmp/mysql")), long(acc.uid)) << planted;
    EXPECT_EQ(modeOf(t.file("r/tmp/mysql")), 0755) << planted;
    EXPECT_EQ(pathOwnerId(t.file("outside")), 0) << planted;
    EXPECT_EQ(readText(t.file("outside/secret")), "root's") << planted;
  }

  // A normal user's panel changes nothing.
  removeTreeNoFollow(t.file("r/tmp/mysql"));
  ServerAccount own;
  ASSERT_EQ(prepareMySQLAccountFiles(*app, own), "");
  EXPECT_FALSE(pathExists(t.file("r/tmp/mysql")));
}

TEST(ServerAccount, ClosedFolderOnTheWayNamesTheWayOut) {
  SKIP_UNLESS_ROOT_FOR_OWNERS();
  ServerAccount acc = nobodyAccount();
  TempDir t;
  mkdir(t.file("closed").c_str(), 0700);
  auto app = makeTestApp(t.file("closed/r"));
  for (auto dir : {"config", "logs", "tmp", "data"}) mkdirAll(t.file(std::string("closed/r/") + dir), 0755);
  EXPECT_EQ(prepareMySQLAccountFiles(*app, acc),
            "MySQL runs as nobody, which can't enter " + t.file("closed") +
                ", so it can't start. Use a root folder elsewhere (start the panel with WENDLOR_ROOT set, for example "
                "to /srv/wendlor), or let the account through with: chmod o+x " +
                t.file("closed"));
  EXPECT_EQ(modeOf(t.file("closed")), 0700) << "the panel changes no permission";
  chmod(t.file("closed").c_str(), 0711);
  EXPECT_EQ(prepareMySQLAccountFiles(*app, acc), "");
}
