#include "sites/site_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "servers/worker_user.h"
#include "tests/test_util.h"

// ---- Which account runs a site's tools ----

TEST(SiteRunner, ChoiceByTheFolderAndItsOwner) {
  const uid_t worker = 33, alice = 1001, ghost = 4242;
  auto facts = [&](bool root, bool real, uid_t owner, bool known, const std::string& rootOnly) {
    SiteFolderFacts f;
    f.panelIsRoot = root;
    f.realFolder = real;
    f.owner = owner;
    f.ownerKnown = known;
    f.workerUid = worker;
    f.worker = "www-data:www-data";
    f.rootOnly = rootOnly;
    return f;
  };
  struct Case {
    const char* what;
    SiteFolderFacts f;
    SiteRunner want;
    std::string wantErr;
  };
  const std::string dir = "/srv/w/htdocs/my app";
  Case cases[] = {
      {"a user's panel runs them itself, whoever owns the folder", facts(false, true, alice, true, "x"),
       SiteRunner::panel, ""},
      {"the worker's folder", facts(true, true, worker, true, ""), SiteRunner::worker, ""},
      {"another known account's folder", facts(true, true, alice, true, ""), SiteRunner::owner, ""},
      {"root's folder that only root can change", facts(true, true, 0, true, ""), SiteRunner::panel, ""},
      {"root's folder holding something another account can change",
       facts(true, true, 0, true, "/srv/w/htdocs/my app/storage belongs to www-data"), SiteRunner::panel,
       "Wendlor Panel runs as root and runs a site's tools as root only where no other account can change them, but "
       "/srv/w/htdocs/my app/storage belongs to www-data. Hand the site to the web servers' account with: chown -R "
       "www-data:www-data '/srv/w/htdocs/my app'"},
      {"an account the system doesn't know", facts(true, true, ghost, false, ""), SiteRunner::panel,
       "/srv/w/htdocs/my app belongs to user 4242, an account this system doesn't know, so none of its tools are run"},
      {"a link in place of the folder", facts(true, false, 0, true, ""), SiteRunner::panel,
       "/srv/w/htdocs/my app isn't a folder"},
  };
  for (auto& c : cases) {
    SiteRunner got = SiteRunner::worker;
    EXPECT_EQ(chooseSiteRunner(c.f, dir, got), c.wantErr) << c.what;
    if (c.wantErr.empty()) EXPECT_EQ(int(got), int(c.want)) << c.what;
  }
}

// Under root, root's own project counts as root's only when nothing in it,
// however deep, can be changed by another account; links are not followed.
TEST(SiteRunner, RootOnlyBelowLooksAtEveryEntry) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to give entries to other accounts";
  TempDir t;
  std::string site = t.file("app");
  writeText(site + "/package.json", "{}");
  writeText(site + "/node_modules/.bin/vite", "x");
  ASSERT_EQ(symlink(t.path.c_str(), (site + "/up").c_str()), 0);
  writeText(t.file("elsewhere/open"), "x");
  chmod(t.file("elsewhere/open").c_str(), 0666);
  ASSERT_EQ(symlink(t.file("elsewhere").c_str(), (site + "/linked").c_str()), 0);
  EXPECT_EQ(rootOnlyBelow(site), "") << "links lead nowhere the check follows";

  std::string deep = site + "/node_modules/.bin/vite";
  ASSERT_EQ(chown(deep.c_str(), 33, 33), 0);
  EXPECT_EQ(rootOnlyBelow(site), deep + " belongs to " + apacheWorker().user);
  ASSERT_EQ(chown(deep.c_str(), 0, 0), 0);

  ASSERT_EQ(chmod((site + "/node_modules").c_str(), 0775), 0);
  ASSERT_EQ(chown((site + "/node_modules").c_str(), 0, 33), 0);
  EXPECT_EQ(rootOnlyBelow(site), site + "/node_modules can be changed by other accounts");
  ASSERT_EQ(chown((site + "/node_modules").c_str(), 0, 0), 0);
  EXPECT_EQ(rootOnlyBelow(site), "") << "group root may write";
}

// Of root's environment another account gets only the short list, with its
// own home, names and temporary folder.
TEST(SiteRunner, AccountEnvironment) {
  EnvMap env = EnvMap::fromList({"HOME=/root", "USER=root", "LOGNAME=root", "XDG_CACHE_HOME=/root/.cache",
                                 "npm_config_cache=/root/.npm", "COMPOSER_HOME=/root/.composer", "TMPDIR=/root/tmp",
                                 "PATH=/usr/bin", "GITHUB_TOKEN=secret", "LANG=C.UTF-8", "PHPRC=/r/php"});
  EnvMap same = env;
  setAccountEnv(SiteAccount{}, same);
  EXPECT_EQ(same.toList(), env.toList()) << "the panel's own account keeps the panel's environment";

  SiteAccount worker{"www-data", "www-data", 33, 33, "/w/tmp/home", "/w/tmp/php"};
  EnvMap forWorker = env;
  setAccountEnv(worker, forWorker);
  EXPECT_EQ(forWorker.toList(), (std::vector<std::string>{"PATH=/usr/bin", "LANG=C.UTF-8", "PHPRC=/r/php",
                                                          "HOME=/w/tmp/home", "USER=www-data", "LOGNAME=www-data",
                                                          "TMPDIR=/w/tmp/php"}));

  SiteAccount alice{"alice", "alice", 1001, 1001, "/home/alice", ""};
  setAccountEnv(alice, env);
  EXPECT_EQ(env.toList(), (std::vector<std::string>{"PATH=/usr/bin", "LANG=C.UTF-8", "PHPRC=/r/php",
                                                    "HOME=/home/alice", "USER=alice", "LOGNAME=alice"}));
}

// The account's own folder in tmp/ is its home; a site of the worker's gets it.
TEST(SiteRunner, TheWorkersSiteRunsAsTheWorkerWithItsHome) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  TempDir t;
  auto a = makeTestApp(t.file("r"));
  std::string site = a->path("htdocs/blog");
  mkdirAll(site);
  uid_t uid = 0;
  gid_t gid = 0;
  ASSERT_TRUE(workerIds(apacheWorker(), uid, gid));
  ASSERT_EQ(chown(site.c_str(), uid, gid), 0);
  SiteAccount who;
  ASSERT_EQ(siteAccountOf(*a, site, who), "");
  EXPECT_EQ(who.user, apacheWorker().user);
  EXPECT_EQ(who.home, a->path("tmp/home"));
  struct stat st{};
  ASSERT_EQ(lstat(who.home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}
