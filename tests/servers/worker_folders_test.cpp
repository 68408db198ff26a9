// A root panel's tmp/: what other accounts left there goes at start, the
// worker's own folders stay. Needs root, as CI runs.
#include "servers/worker_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app.h"
#include "core/files.h"
#include "tests/test_util.h"

namespace {

long ownerId(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? long(st.st_uid) : -1;
}

// A root panel's root folder with tmp/, and a file of root's outside it.
struct WorkerFolders : ::testing::Test {
  TempDir t;
  std::shared_ptr<App> a;
  std::string tmp;
  uid_t wuid = 0;
  gid_t wgid = 0;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(workerIds(apacheWorker(), wuid, wgid));
    a = makeTestApp(t.file("r"));
    tmp = t.file("r/tmp");
    mkdirAll(tmp);
    writeText(t.file("outside/secret"), "root's");
  }
};

TEST_F(WorkerFolders, StartSweepLeavesOnlyWhatThePanelMadeInTmp) {
  chmod(tmp.c_str(), 01777);  // as an earlier version left it
  auto plant = [&](const std::string& name, uid_t uid) { (void)!lchown((tmp + "/" + name).c_str(), uid, uid); };

  // What another account put there first.
  symlink(t.file("outside").c_str(), (tmp + "/devstopped").c_str());
  symlink(t.file("outside/secret").c_str(), (tmp + "/hosts.new").c_str());
  plant("hosts.new", 54321);
  mkdirAll(tmp + "/nginx");
  symlink(t.file("outside").c_str(), (tmp + "/nginx/body").c_str());
  plant("nginx", 54321);
  writeText(tmp + "/newsite.zip.part", "PK");
  plant("newsite.zip.part", 54321);
  mkfifo((tmp + "/frpc-download").c_str(), 0666);
  plant("frpc-download", 54321);
  mkdirAll(tmp + "/php");
  plant("php", 54321);
  link(t.file("outside/secret").c_str(), (tmp + "/hard").c_str());
  // What the worker made: its own folders stay, anything else of its goes.
  mkdirAll(tmp + "/mysql");
  plant("mysql", wuid);
  writeText(tmp + "/mysql.sock", "");
  plant("mysql.sock", wuid);
  // What root made stays.
  writeText(tmp + "/ssl_scache", "shm");
  mkdirAll(tmp + "/phpmyadmin");

  sweepTmpFolder(*a);
  EXPECT_EQ(modeOf(tmp), 0755);
  EXPECT_EQ(ownerId(tmp), 0);
  EXPECT_EQ(listDir(tmp), (std::vector<std::string>{"mysql", "phpmyadmin", "ssl_scache"}));
  EXPECT_EQ(ownerId(tmp + "/mysql"), long(wuid));
  EXPECT_EQ(readText(t.file("outside/secret")), "root's");
  EXPECT_EQ(ownerId(t.file("outside")), 0);
  EXPECT_EQ(ownerId(t.file("outside/secret")), 0);
}

TEST_F(WorkerFolders, AWorkerFolderReplacesWhatStandsAtItsName) {
  symlink(t.file("outside").c_str(), t.file("r/tmp/php").c_str());
  ASSERT_EQ(prepareWorkerFolder(*a, "php", 0700), "");
  EXPECT_EQ(ownerId(t.file("r/tmp/php")), long(wuid));
  EXPECT_EQ(modeOf(t.file("r/tmp/php")), 0700);
  EXPECT_EQ(ownerId(t.file("outside")), 0);
  EXPECT_EQ(webPHPTempDir(*a), t.file("r/tmp/php"));
}

}  // namespace
