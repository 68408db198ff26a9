/*
 * Tests how a site's tools get an account to run as and how that account is prepared.
 * chooseSiteRunner picks the panel, the worker or the folder's owner from facts about the folder.
 * firstPlaceClosedTo then looks for the first folder, or rewritten top-level file, that the
 * account can't change. setAccountEnv cuts root's environment down for another account, and
 * siteAccountOf does all of this on a real test app. Tests that chown and chmod real files skip
 * unless run as root. The PHP test runs the real interpreter to see which ini file and temporary
 * folder it ends up with.
 */
#include "sites/site_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>

#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/process.h"
#include "core/text.h"
#include "servers/worker_user.h"
#include "tests/test_util.h"

// ---- Which account runs a site's tools ----

TEST(SiteRunner, ChoiceByTheFolderAndItsOwner) {
  // worker is also the facts' workerUid, so a case is the worker's folder only when owner equals
  // it; ghost is only ever paired with known = false.
  const uid_t worker = 33, alice = 1001, ghost = 4242;
  // Each case sets only whether the panel is root, whether the path is a real folder, who owns it
  // and whether that owner is known; the worker's uid and name stay fixed.
  auto facts = [&](bool root, bool real, uid_t owner, bool known) {
    SiteFolderFacts f;
    f.panelIsRoot = root;
    f.realFolder = real;
    f.owner = owner;
    f.ownerKnown = known;
    f.workerUid = worker;
    f.worker = "www-data:www-data";
    return f;
  };
  struct Case {
    const char* what;
    SiteFolderFacts f;
    SiteRunner want;
    std::string wantErr;
  };
  // The space in the path is why the expected chown advice quotes it.
  const std::string dir = "/srv/w/htdocs/my app";
  Case cases[] = {
      {"a user's panel runs them itself, whoever owns the folder", facts(false, true, alice, true), SiteRunner::panel,
       ""},
      {"a user's panel runs them itself in root's folder", facts(false, true, 0, true), SiteRunner::panel, ""},
      {"the worker's folder", facts(true, true, worker, true), SiteRunner::worker, ""},
      {"another known account's folder", facts(true, true, alice, true), SiteRunner::owner, ""},
      {"root's folder is never run as root", facts(true, true, 0, true), SiteRunner::panel,
       "Wendlor Panel runs as root and runs no site's tools as root, but /srv/w/htdocs/my app belongs to root. Hand "
       "the site to the web servers' account with: chown -R www-data:www-data '/srv/w/htdocs/my app'"},
      {"an account the system doesn't know", facts(true, true, ghost, false), SiteRunner::panel,
       "/srv/w/htdocs/my app belongs to user 4242, an account this system doesn't know, so none of its tools are run"},
      {"a link in place of the folder", facts(true, false, 0, true), SiteRunner::panel,
       "/srv/w/htdocs/my app isn't a folder"},
  };
  for (auto& c : cases) {
    // got starts as worker, so a case wanting panel or owner proves that chooseSiteRunner wrote
    // it.
    SiteRunner got = SiteRunner::worker;
    EXPECT_EQ(chooseSiteRunner(c.f, dir, got), c.wantErr) << c.what;
    // The runner is checked only when no error is expected; the cast lets gtest print the enum as
    // a number.
    if (c.wantErr.empty()) EXPECT_EQ(int(got), int(c.want)) << c.what;
  }
}

// The folders of a site and the files of its top folder that npm and
// Composer rewrite, which the account's tools must be able to change, judged
// by owner, group and mode; other files and links are not looked at.
TEST(SiteRunner, FirstPlaceClosedToTheAccount) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to give folders to other accounts";
  // Uid 33 with groups 33 and 4000; 4000 is the supplementary group that the "open to a
  // supplementary group" cases rely on.
  const AccountIds worker{33, {33, 4000}};
  struct Case {
    const char* what;
    std::function<void(const std::string& site)> plant;
    std::string want;  // relative to the site; "." the site itself
  };
  // An ASSERT inside these void lambdas ends only the lambda, not the whole case.
  auto folder = [](const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    mkdirAll(path);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  auto file = [](const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    writeText(path, "{}");
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  Case cases[] = {
      {"all the account's", [](const std::string&) {}, ""},
      {"node_modules left by root", [&](const std::string& s) { folder(s + "/node_modules", 0, 0, 0755); },
       "node_modules"},
      {"deep down in vendor",
       [&](const std::string& s) {
         mkdirAll(s + "/vendor/acme/lib");
         // The whole vendor chain is handed to 33 first, so only the root-owned cache below it is
         // closed; this shows the walk reaches deep folders.
         ASSERT_EQ(chownTreeNoFollow(s, 33, 33), "");
         folder(s + "/vendor/acme/lib/cache", 0, 0, 0755);
       },
       "vendor/acme/lib/cache"},
      {"the site itself closed", [&](const std::string& s) { folder(s, 33, 33, 0555); }, "."},
      {"another account's", [&](const std::string& s) { folder(s + "/.next", 1001, 1001, 0755); }, ".next"},
      {"root's, open to a supplementary group", [&](const std::string& s) { folder(s + "/dist", 0, 4000, 0775); },
       ""},
      {"root's, open to everyone", [&](const std::string& s) { folder(s + "/dist", 0, 0, 0777); }, ""},
      {"root's, its group the account's without write", [&](const std::string& s) { folder(s + "/d", 0, 33, 0755); },
       "d"},
      {"root's package-lock.json", [&](const std::string& s) { file(s + "/package-lock.json", 0, 0, 0644); },
       "package-lock.json"},
      {"root's composer.lock", [&](const std::string& s) { file(s + "/composer.lock", 0, 0, 0644); },
       "composer.lock"},
      {"the account's own package.json, read-only",
       [&](const std::string& s) { file(s + "/package.json", 33, 33, 0444); },
       "package.json"},
      {"root's composer.json, open to a supplementary group",
       [&](const std::string& s) { file(s + "/composer.json", 0, 4000, 0664); }, ""},
      {"root's file that no tool rewrites", [&](const std::string& s) { file(s + "/README.md", 0, 0, 0644); }, ""},
      {"root's package.json below the top folder",
       [&](const std::string& s) { file(s + "/src/package.json", 0, 0, 0644); },
       ""},
      {"a link as composer.json to root's file",
       [&](const std::string& s) {
         // roots.json lies outside the site. The expected empty result shows that a link named
         // composer.json is not judged by its target.
         file(s + "/../roots.json", 0, 0, 0644);
         ASSERT_EQ(symlink((s + "/../roots.json").c_str(), (s + "/composer.json").c_str()), 0);
       },
       ""},
      {"a link to root's folder",
       [&](const std::string& s) {
         folder(s + "/../roots", 0, 0, 0755);
         ASSERT_EQ(symlink((s + "/../roots").c_str(), (s + "/linked").c_str()), 0);
       },
       ""},
  };
  // Each case gets a fresh site that 33 owns throughout: src/components and package.json. Only
  // what plant adds can close it.
  for (auto& c : cases) {
    TempDir t;
    std::string site = t.file("app");
    mkdirAll(site + "/src/components");
    writeText(site + "/package.json", "{}");
    ASSERT_EQ(chownTreeNoFollow(site, 33, 33), "");
    c.plant(site);
    // Maps "" to "", "." to the site path and a name to site/name, e.g. "node_modules" becomes
    // site + "/node_modules".
    std::string want = c.want.empty() ? "" : c.want == "." ? site : site + "/" + c.want;
    EXPECT_EQ(firstPlaceClosedTo(site, worker), want) << c.what;
  }
}

// An access list may let the account in where the mode bits don't: the tool is left to find out.
TEST(SiteRunner, AFolderWithAnAccessListIsLeftToTheTool) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  TempDir t;
  std::string site = t.file("app");
  // vendor is made by root and stays root's, so its mode bits alone would close it to uid 33.
  mkdirAll(site + "/vendor");
  ASSERT_EQ(chown(site.c_str(), 33, 33), 0);
  // user::rwx user:33:rwx group::r-x mask::rwx other::r-x, in the kernel's own layout.
  const uint16_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    // The xattr value is a version word followed by five entries; ~0u marks entries that carry no
    // user id.
    uint32_t version = 2;
    Entry e[5];
  } acl{2, {{kUserObj, 7, ~0u}, {kUser, 7, 33}, {kGroupObj, 5, ~0u}, {kMask, 7, ~0u}, {kOther, 5, ~0u}}};
  // Filesystems without access-list support refuse the attribute, and the test is skipped there.
  if (setxattr((site + "/vendor").c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "no access lists here: " << errnoText(errno);
  // Only the access list grants 33 rwx on vendor, and the empty result shows that
  // firstPlaceClosedTo doesn't report a folder that has one.
  EXPECT_EQ(firstPlaceClosedTo(site, AccountIds{33, {33}}), "");
}

// Of root's environment another account gets only the short list, with its
// own home, names and temporary folder.
TEST(SiteRunner, AccountEnvironment) {
  EnvMap env = EnvMap::fromList({"HOME=/root", "USER=root", "LOGNAME=root", "XDG_CACHE_HOME=/root/.cache",
                                 "npm_config_cache=/root/.npm", "COMPOSER_HOME=/root/.composer", "TMPDIR=/root/tmp",
                                 "PATH=/usr/bin", "GITHUB_TOKEN=secret", "LANG=C.UTF-8", "PHPRC=/r/config",
                                 "PHP_INI_SCAN_DIR=/root/php.d"});
  EnvMap same = env;
  // A default SiteAccount stands for the panel's own account and leaves every variable as it was.
  setAccountEnv(SiteAccount{}, same);
  EXPECT_EQ(same.toList(), env.toList()) << "the panel's own account keeps the panel's environment";

  // PHP reads the panel's php.ini, then the account's own settings after the system's.
  SiteAccount worker{"www-data", "www-data", 33, 33, "/w/tmp/home", "/w/tmp/php", "/w/config/php-site-tools"};
  EnvMap forWorker = env;
  setAccountEnv(worker, forWorker);
  // PATH, LANG and PHPRC survive. Root's home, cache, npm, Composer, temp, token and scan-dir
  // values go. The account's HOME, USER, LOGNAME and TMPDIR are added, and the scan dir gets a
  // leading ":" so PHP reads the system's folder first.
  EXPECT_EQ(forWorker.toList(),
            (std::vector<std::string>{"PATH=/usr/bin", "LANG=C.UTF-8", "PHPRC=/r/config", "HOME=/w/tmp/home",
                                      "USER=www-data", "LOGNAME=www-data", "TMPDIR=/w/tmp/php",
                                      "PHP_INI_SCAN_DIR=:/w/config/php-site-tools"}));

  // alice has no temporary or PHP settings folder, so neither TMPDIR nor PHP_INI_SCAN_DIR appears
  // for her.
  SiteAccount alice{"alice", "alice", 1001, 1001, "/home/alice", ""};
  setAccountEnv(alice, env);
  EXPECT_EQ(env.toList(), (std::vector<std::string>{"PATH=/usr/bin", "LANG=C.UTF-8", "PHPRC=/r/config",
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
  // Handing the site to the worker's uid and gid is what makes siteAccountOf choose the worker.
  ASSERT_TRUE(workerIds(apacheWorker(), uid, gid));
  ASSERT_EQ(chown(site.c_str(), uid, gid), 0);
  SiteAccount who;
  ASSERT_EQ(siteAccountOf(*a, site, who), "");
  EXPECT_EQ(who.user, apacheWorker().user);
  // The home is the app's tmp/home, made by siteAccountOf for the worker with mode 0700.
  EXPECT_EQ(who.home, a->path("tmp/home"));
  struct stat st{};
  ASSERT_EQ(lstat(who.home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // vendor/ left by a Composer run as root: refused before anything runs.
  mkdirAll(site + "/vendor/bin");
  EXPECT_EQ(siteAccountOf(*a, site, who),
            site + "/vendor can't be changed by " + apacheWorker().user + ", the account this site's tools run as. " +
                "Hand the whole site to it with: chown -R " + apacheWorker().user + ":" + apacheWorker().group + " " +
                site);
}

// A site's PHP tools read the panel's php.ini, whose temporary folders are
// root's; run for another account, PHP keeps its temporary files in that
// account's own folder instead (the worker's in tmp/, else the system's).
TEST(SiteRunner, PHPOfAnotherAccountReadsThePanelsIniWithItsOwnTemp) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  if (!fileExists("/usr/bin/php")) GTEST_SKIP() << "needs PHP";
  // A second account is needed to show a site not owned by the worker.
  auto other = accountIds("wendlortest");
  if (!other) GTEST_SKIP() << "needs the wendlortest account";
  TempDir t;
  auto a = makeTestApp(t.file("r"));
  std::string ini = a->path("config/php.ini");
  // The ini points PHP's temp at the app's root-owned tmp; each case expects it to be overridden.
  writeText(ini, "[PHP]\nsys_temp_dir = \"" + a->path("tmp") + "\"\n");
  uid_t workerUid = 0;
  gid_t workerGid = 0;
  ASSERT_TRUE(workerIds(apacheWorker(), workerUid, workerGid));
  struct Case {
    const char* what;
    const char* site;
    uid_t uid;
    gid_t gid;
    std::string temp;
  } cases[] = {
      {"the worker's site", "htdocs/w", workerUid, workerGid, a->path("tmp/php")},
      {"another account's site", "htdocs/o", uid_t(other->uid), gid_t(other->gids.front()), "/tmp"},
  };
  for (auto& c : cases) {
    std::string site = a->path(c.site);
    mkdirAll(site);
    ASSERT_EQ(chown(site.c_str(), c.uid, c.gid), 0);
    SiteAccount who;
    ASSERT_EQ(siteAccountOf(*a, site, who), "") << c.what;
    // Starts from the panel's environment, which points PHP at config/php.ini.
    EnvMap env = EnvMap::fromList(a->panelEnv());
    setAccountEnv(who, env);
    // PHP prints the loaded ini path and its temp folder, separated by one space, within 30
    // seconds.
    RunResult r = runProgram({"/usr/bin/php", "-r", "echo php_ini_loaded_file(), ' ', sys_get_temp_dir();"},
                             std::chrono::seconds(30), &env);
    EXPECT_EQ(r.out, ini + " " + c.temp) << c.what;
  }
}
