/*
 * Tests how a new site is made. The Job record carries a creation's stage, output lines and
 * outcome. runStreamedEnv and npmExec run tools and stream their cleaned output into it. The tests
 * also cover the Composer recipes against a scripted composer.phar, the GeneratorFolder that moves
 * the worker's project into htdocs/ under root, and the blank and zip recipes. Job::begin comes
 * before newSite or a runner, and results are read through snapshot and output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/own_folders.h"
#include "core/text.h"
#include "servers/worker_user.h"
#include "sites/newsite.h"
#include "sites/sites.h"
#include "tests/components/archive_fixture.h"
#include "tests/components/fixture_server.h"
#include "tests/core/planted.h"
#include "tests/test_util.h"

namespace {

std::vector<std::string> allLines(const Job& j) {
  long long next = 0;
  return j.output(0, next);
}

// Writes a /bin/sh script and makes it executable for the runner tests.
void writeScript(const std::string& path, const std::string& body) {
  writeText(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

// Counts activity log entries whose source is src, the name a runner was given.
int logCount(const App& a, const std::string& src) {
  int n = 0;
  for (auto& e : a.logsSince(0)) n += e.Src == src;
  return n;
}

}  // namespace

// ---- The job record ----

TEST(NewSiteJob, FreshStateAndJson) {
  // A fresh job encodes only busy, stage and name; kind, error and done appear once set.
  Job j;
  EXPECT_EQ(encodeJson(jobInfoJson(j.snapshot())), R"({"busy":false,"stage":"","name":""})");
  // next starts at -1 so the test sees output set it to 0 even with no lines.
  long long next = -1;
  EXPECT_TRUE(j.output(0, next).empty());
  EXPECT_EQ(next, 0);
  ASSERT_TRUE(j.begin("blog", "blank"));
  EXPECT_FALSE(j.begin("other", "static")) << "a second job while one runs";
  // fail ends the job but keeps its stage, here the "Starting…" begin set, and adds the error.
  j.fail("boom");
  EXPECT_EQ(encodeJson(jobInfoJson(j.snapshot())),
            R"({"busy":false,"stage":"Starting…","name":"blog","kind":"blank","error":"boom"})");
  ASSERT_TRUE(j.begin("blog2", "blank")) << "a failed job doesn't block the next";
  j.succeed("http://blog2.localhost/");
  EXPECT_EQ(encodeJson(jobInfoJson(j.snapshot())),
            R"({"busy":false,"stage":"Done","name":"blog2","kind":"blank","done":"http://blog2.localhost/"})");
}

TEST(NewSiteJob, LineNumbersKeepGrowingAcrossJobsAndTheCap) {
  Job j;
  j.begin("a", "blank");
  for (int i = 0; i < 2500; i++) j.add("line " + std::to_string(i));
  long long next = 0;
  auto lines = j.output(0, next);
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), "line 500");
  EXPECT_EQ(next, 2500);
  // Asking past the end gives nothing and leaves next at the end, not at the number asked.
  EXPECT_TRUE(j.output(9999, next).empty());
  EXPECT_EQ(next, 2500);
  EXPECT_EQ(j.output(2498, next), (std::vector<std::string>{"line 2498", "line 2499"}));

  j.fail("x");
  // A new begin doesn't reset numbering, so a client still polling from 2500 gets the new job's
  // first line.
  j.begin("b", "blank");
  j.add("first of b");
  lines = j.output(2500, next);
  EXPECT_EQ(lines, std::vector<std::string>{"first of b"}) << "the new job's lines start at the old next";
  EXPECT_EQ(next, 2501);
}

// set echoes a stage with "▸" only when it differs from the last echo. A stage ending in a
// megabyte figure is progress: it changes the stage but is never echoed.
TEST(NewSiteJob, StagesEchoOnceAndProgressStaysQuiet) {
  Job j;
  j.begin("a", "zip");
  j.set("Unpacking…");
  j.set("Unpacking…");
  j.set("Downloading… 1.5 of 10.0 MB");
  j.set("Downloading… 2 MB");
  EXPECT_EQ(j.snapshot().Stage, "Downloading… 2 MB");
  j.set("Made 3 MB of room");  // a megabyte figure only counts at the very end
  EXPECT_EQ(allLines(j), (std::vector<std::string>{"▸ Unpacking…", "▸ Made 3 MB of room"}));
}

// fmtMB divides by 1048576 and prints one decimal: 1572864 gives 1.5 and 10485760 gives 10.0. A
// total of -1 or 0 drops the "of" part.
TEST(NewSiteJob, FmtMB) {
  EXPECT_EQ(fmtMB(1572864, 10485760), "1.5 of 10.0 MB");
  EXPECT_EQ(fmtMB(2097152, -1), "2.0 MB");
  EXPECT_EQ(fmtMB(0, 0), "0.0 MB");
}

// ---- The tool runner ----

TEST(ToolRunner, StreamsCleanedLinesAndFailsWithTheCode) {
  // The script prints a coloured line, carriage-return progress, trailing blanks, an empty line
  // and a 153-byte line, then exits with 2.
  TempDir t;
  auto a = makeTestApp(t.file("r"));
  std::string tool = t.file("tool.sh");
  std::string longLine(150, 'x');
  longLine += "END";
  writeScript(tool,
              "printf '\\033[32mgreen\\033[0m text\\n'\n"
              "printf '10%%\\r50%%\\r100%% done\\r\\n'\n"
              "printf 'trailing  \\t\\n\\n'\n"
              "echo " + longLine + "\nexit 2\n");
  Job j;
  j.begin("s", "git");
  // The first job line is "$ " and the command. The program and any argument naming an existing
  // file are cut to their base names, while the URL stays whole.
  std::string err = runStreamedEnv(*a, j, "sites", t.path, {}, tool, {"clone", tool, "https://example.org/a/b.git"});
  EXPECT_EQ(err, "tool.sh stopped with an error (code 2)");
  // Colours are gone, only the text after the last carriage return is kept, trailing blanks are
  // trimmed, and empty lines stay.
  EXPECT_EQ(allLines(j), (std::vector<std::string>{"$ tool.sh clone tool.sh https://example.org/a/b.git",
                                                   "green text", "100% done", "trailing", "", longLine}));
  // The stage follows the last line but keeps only its last 100 bytes, so the 153-byte line loses
  // its first 53.
  EXPECT_EQ(j.snapshot().Stage, longLine.substr(longLine.size() - 100));
}

TEST(ToolRunner, SignalStartErrorEnvironmentAndInput) {
  TempDir t;
  auto a = makeTestApp(t.file("r"));
  Job j;
  j.begin("s", "git");
  writeScript(t.file("die.sh"), "kill -9 $$\n");
  // A process killed by a signal is reported with code -1.
  EXPECT_EQ(runStreamedEnv(*a, j, "sites", t.path, {}, t.file("die.sh"), {}), "die.sh stopped with an error (code -1)");

  // A program that can't start still gives an error, and its command line is already in the
  // output.
  std::string err = runStreamedEnv(*a, j, "sites", t.path, {}, t.file("missing"), {"x"});
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(allLines(j).back(), "$ missing x") << "the command line shows also when the start fails";

  // Standard input is empty, so a question can't hang the job; a caller's entry wins.
  writeScript(t.file("env.sh"),
              "read answer; echo \"read=$? [$answer]\"\n"
              "echo \"$COMPOSER_NO_INTERACTION $GIT_TERMINAL_PROMPT $EXTRA\"\n"
              "pwd\n");
  Job k;
  k.begin("s", "git");
  EXPECT_EQ(runStreamedEnv(*a, k, "sites", t.path, {"EXTRA=yes", "GIT_TERMINAL_PROMPT=9"}, t.file("env.sh"), {}), "");
  // read hits end of input, with status 1 and an empty answer. COMPOSER_NO_INTERACTION defaults to
  // 1, the caller's GIT_TERMINAL_PROMPT=9 replaces the default, EXTRA passes through, and pwd
  // shows the given folder.
  EXPECT_EQ(allLines(k), (std::vector<std::string>{"$ env.sh", "read=1 []", "1 9 yes", t.path}));
}

TEST(ToolRunner, OnlyTheFirstSixtyLinesReachTheActivityLog) {
  TempDir t;
  auto a = makeTestApp(t.file("r"));
  // 100 rounds print 200 lines, half of them empty.
  writeScript(t.file("chatty.sh"), "i=0; while [ $i -lt 100 ]; do echo line $i; echo; i=$((i+1)); done\n");
  Job j;
  j.begin("s", "git");
  EXPECT_EQ(runStreamedEnv(*a, j, "chatty", t.path, {}, t.file("chatty.sh"), {}), "");
  // Only 60 entries reach the activity log under source "chatty", while the job keeps all 200
  // lines plus the command line, 201.
  EXPECT_EQ(logCount(*a, "chatty"), 60);
  EXPECT_EQ(allLines(j).size(), 201u);
  // The stage stays at the last non-empty line, though an empty line came last.
  EXPECT_EQ(j.snapshot().Stage, "line 99");
}

TEST(ToolRunner, ShortArgs) {
  TempDir t;
  writeText(t.file("tools/composer.phar"), "x");
  mkdirAll(t.file("folder"));
  // Only an existing file is cut to its base name: the folder, the URL, a backslashed word and a
  // missing .phar stay whole.
  EXPECT_EQ(shortArgs({t.file("tools/composer.phar"), "https://github.com/a/b.git", "install", t.file("folder"),
                       "a\\b", t.file("nope.phar")}),
            (std::vector<std::string>{"composer.phar", "https://github.com/a/b.git", "install", t.file("folder"),
                                      "a\\b", t.file("nope.phar")}));
}

// The fake node echoes its PATH, three variables and its arguments, so one run shows how npmExec
// calls npm-cli.js from the app's node tree.
TEST(ToolRunner, NpmRunsTheOwnNodeFirstOnPath) {
  TempDir t;
  auto a = makeTestApp(t.file("r"));
  writeScript(a->path("node/bin/node"), "echo \"PATH=$PATH\"\necho \"$CI $npm_config_yes $FORCE_COLOR\"\necho \"$*\"\n");
  writeText(a->path("node/lib/node_modules/npm/bin/npm-cli.js"), "// npm\n");
  Job j;
  j.begin("s", "vite");
  ASSERT_EQ(npmExec(*a, j, "sites", t.path, {"exec", "--yes"}), "");
  auto lines = allLines(j);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "$ node npm-cli.js exec --yes");
  // PATH gets the own node bin folder, then tools, ahead of the inherited PATH.
  EXPECT_EQ(lines[1], "PATH=" + a->path("node/bin") + ":" + a->path("tools") + ":" + getenv("PATH"));
  // CI=1, npm_config_yes=true and FORCE_COLOR=0 are set for npm runs.
  EXPECT_EQ(lines[2], "1 true 0");
  // node gets the full npm-cli.js path, while the first output line shows it cut to its base name.
  EXPECT_EQ(lines[3], a->path("node/lib/node_modules/npm/bin/npm-cli.js") + " exec --yes");
}

// ---- Composer recipes, against a composer.phar that checks its arguments ----

namespace {

// What it expects and how it ends come from want.json beside it: under root
// it runs as the worker, which the test's own environment doesn't reach.
const char* kFakeComposer = R"(<?php
$case = json_decode(file_get_contents(__DIR__ . '/want.json'), true);
$want = ['create-project', $case['pkg'], $case['name'], '--prefer-dist', '--no-interaction'];
if (array_slice($argv, 1) !== $want) { fwrite(STDERR, "bad arguments: " . implode(' ', $argv) . "\n"); exit(3); }
if (getenv('COMPOSER_NO_INTERACTION') !== '1') { fwrite(STDERR, "interactive\n"); exit(4); }
// Composer downloads into vendor/composer beside the project.
if (!is_writable(getcwd())) { fwrite(STDERR, "can't write in " . getcwd() . "\n"); exit(5); }
echo "Installing " . $argv[2] . "\n";
if ($case['nothing']) exit(0);
// Like Composer, the project is unpacked aside and then takes the place of
// the empty target, which goes first: a link there goes as the link.
$target = $argv[3];
$unpacked = 'unpacked-' . getmypid();
mkdir($unpacked);
file_put_contents("$unpacked/made-by", posix_getpwuid(posix_geteuid())['name'] . ' ' . getenv('HOME'));
file_put_contents("$unpacked/composer.json", '{}');
file_put_contents("$unpacked/package.json", '{"scripts":{"dev":"vite"},"devDependencies":{"vite":"*"}}');
if (is_link($target)) unlink($target);
elseif (is_dir($target)) rmdir($target);
rename($unpacked, $target) or exit(6);
exit((int) $case['exit']);
)";

// One recipe case. exitCode and makesNothing go into want.json for the fake, and a non-empty
// makesNothing means it makes no project. An empty wantErr means success, with wantSuffix as the
// path after the site's address.
struct ComposerCase {
  std::string kind, pkg, title, exitCode, makesNothing, wantErr, wantSuffix;
};

}  // namespace

TEST(ComposerRecipes, CreateProjectSuccessAndFailure) {
  TempDir t;
  // apachePort 8080 puts ":8080" into the done address.
  auto a = makeTestApp(t.file("r"), R"({"apachePort": 8080})");
  if (phpCLI(*a).empty()) GTEST_SKIP() << "PHP's command-line program is needed";
  // With the fake at tools/composer.phar, newSite finds Composer present and runs it with PHP.
  writeText(a->path("tools/composer.phar"), kFakeComposer);
  mkdirAll(a->path("htdocs"));
  ComposerCase cases[] = {
      {"laravel", "laravel/laravel", "Laravel", "0", "", "", "/"},
      {"drupal", "drupal/recommended-project", "Drupal", "0", "", "", "/core/install.php"},
      {"slim", "slim/slim-skeleton", "Slim", "1", "", "php stopped with an error (code 1)", ""},
      {"symfony", "symfony/skeleton", "Symfony", "0", "1",
       "Composer made no project: there is no composer.json in htdocs/My-symfony. See the output above.", ""},
  };
  for (auto& c : cases) {
    std::string name = "My-" + c.kind;
    // want.json tells the fake which package and folder to expect and how to end; the fake reads
    // it from its own folder.
    writeText(a->path("tools/want.json"), R"({"pkg": ")" + c.pkg + R"(", "name": ")" + name + R"(", "exit": )" +
                                              c.exitCode + R"(, "nothing": )" +
                                              (c.makesNothing.empty() ? "false" : "true") + "}");
    Job j;
    ASSERT_TRUE(j.begin(name, c.kind));
    // newSite runs the whole recipe before returning, leaving the outcome in the job.
    newSite(*a, {c.kind, name, ""}, j);
    JobInfo info = j.snapshot();
    auto lines = allLines(j);
    EXPECT_EQ(info.Error, c.wantErr) << c.kind;
    EXPECT_FALSE(info.Busy);
    if (c.wantErr.empty()) {
      // The host is the name lower-cased: My-laravel gives my-laravel.
      EXPECT_EQ(info.Done, "http://my-" + c.kind + ".localhost:8080" + c.wantSuffix);
      EXPECT_EQ(lines.back(), "✔ " + name + " is ready: " + info.Done) << "composer.json: no dev server";
      EXPECT_EQ(loadMeta(*a)[name].Kind, c.kind);
      EXPECT_TRUE(fileExists(a->path("htdocs/" + name + "/composer.json")));
      // Under root, Composer runs as the worker with tmp/home as HOME. The site must end up a real
      // 0755 folder, not whatever the fake put at the target.
      if (runningAsRoot()) {
        EXPECT_EQ(readText(a->path("htdocs/" + name + "/made-by")), apacheWorker().user + " " + a->path("tmp/home"))
            << "under root Composer runs as the worker, with a home of its own";
        struct stat st{};
        ASSERT_EQ(lstat(a->path("htdocs/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the project itself, not a link to it";
        EXPECT_EQ(st.st_mode & 07777, 0755u);
      }
    } else {
      EXPECT_EQ(lines.back(), "✘ " + c.wantErr);
      EXPECT_FALSE(pathExists(a->path("htdocs/" + name))) << "a failed job removes its folder";
      EXPECT_EQ(loadMeta(*a).count(name), 0u);
    }
    EXPECT_EQ(lines[0], "▸ Creating the " + c.title + " project (this takes a minute or two)…");
    // No newsite- folder may stay in tmp/ after any case, passed or failed.
    for (auto& left : listDir(a->path("tmp")))
      EXPECT_FALSE(startsWith(left, "newsite-")) << "the generator's folder goes with the job: " << left;
  }
}

// ---- The generator's folder under root ----

namespace {

// A generator folder of the worker's, as a root panel's job makes one, and
// the site's place in htdocs/.
struct MadeUnderRoot {
  // Members initialize in declaration order, so t exists before a uses its path, and site is built
  // from a.
  TempDir t;
  std::shared_ptr<App> a = makeTestApp(t.file("r"));
  SiteAccount worker;
  GeneratorFolder gen;
  std::string site = a->path("htdocs/shop");

  // Makes the worker account, htdocs/ as 0755 and then the worker's generator folder, stopping at
  // the first error.
  std::string make() {
    std::string err = newSiteAccount(*a, false, worker);
    if (err.empty()) err = mkdirAll(a->path("htdocs"), 0755);
    return err.empty() ? gen.make(*a, worker) : err;
  }
  std::string at(const std::string& rel) const { return joinPath(gen.path, rel); }
  // Makes a folder or file as the generator would, the worker's.
  void give(const std::string& rel) const { ASSERT_EQ(lchown(at(rel).c_str(), worker.uid, worker.gid), 0) << rel; }
};

}  // namespace

// moveOut places only a real folder the worker owns. An empty generator folder places nothing
// without error; a link, a file or a root-owned folder is refused. In every one of those cases
// placed stays false.
TEST(GeneratorFolder, OnlyTheWorkersOwnRealFolderLandsInHtdocs) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  TempDir elsewhere;
  mkdirAll(elsewhere.file("project"));
  writeText(elsewhere.file("project/composer.json"), "{}");
  struct Case {
    const char* what;
    std::function<void(MadeUnderRoot&)> plant;
    std::string wantErr;  // with %s for the generator folder's path
    bool lands;
  } cases[] = {
      {"the project folder",
       [](MadeUnderRoot& m) {
         mkdirAll(m.at("shop/public"), 0700);
         writeText(m.at("shop/composer.json"), "{}");
         m.give("shop");
         m.give("shop/public");
         m.give("shop/composer.json");
       },
       "", true},
      {"nothing", [](MadeUnderRoot&) {}, "", false},
      {"a link to a folder elsewhere",
       [&](MadeUnderRoot& m) {
         ASSERT_EQ(symlink(elsewhere.file("project").c_str(), m.at("shop").c_str()), 0);
         m.give("shop");
       },
       "%s/shop isn't a folder", false},
      {"a file",
       [](MadeUnderRoot& m) {
         writeText(m.at("shop"), "x");
         m.give("shop");
       },
       "%s/shop isn't a folder", false},
      {"a folder of root's", [](MadeUnderRoot& m) { mkdirAll(m.at("shop")); },
       "%s/shop doesn't belong to " + apacheWorker().user, false},
  };
  for (auto& c : cases) {
    MadeUnderRoot m;
    ASSERT_EQ(m.make(), "") << c.what;
    c.plant(m);
    bool placed = false;
    // The expected errors name the generator folder, whose path differs per case, so %s is
    // replaced with it.
    EXPECT_EQ(m.gen.moveOut(*m.a, "shop", m.site, m.worker, placed), replaceAll(c.wantErr, "%s", m.gen.path))
        << c.what;
    EXPECT_EQ(placed, c.lands) << c.what;
    struct stat st{};
    if (c.lands) {
      ASSERT_EQ(lstat(m.site.c_str(), &st), 0) << c.what;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
      EXPECT_EQ(st.st_uid, m.worker.uid) << c.what;
      // In htdocs the site comes out 0755 and the worker's, whatever mode mkdirAll gave it inside
      // the generator folder.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.what;
      EXPECT_EQ(listDir(m.site), (std::vector<std::string>{"composer.json", "public"})) << c.what;
      EXPECT_FALSE(pathExists(m.at("shop"))) << c.what;
    } else {
      EXPECT_NE(lstat(m.site.c_str(), &st), 0) << c.what << ": nothing lands in htdocs/";
    }
  }
  // The link case must not have moved or changed the folder the link pointed at.
  EXPECT_EQ(readText(elsewhere.file("project/composer.json")), "{}");

  MadeUnderRoot taken;
  ASSERT_EQ(taken.make(), "");
  mkdirAll(taken.at("shop"));
  taken.give("shop");
  mkdirAll(taken.site);
  writeText(taken.site + "/mine", "kept");
  bool placed = false;
  // An existing site folder blocks the move, and its content stays as it was.
  EXPECT_EQ(taken.gen.moveOut(*taken.a, "shop", taken.site, taken.worker, placed), "a site called shop already exists");
  EXPECT_FALSE(placed);
  EXPECT_EQ(readText(taken.site + "/mine"), "kept");
}

// htdocs/ as a file system of its own (a container's volume): the site's
// folder is made for the worker, which copies its project into it.
TEST(GeneratorFolder, HtdocsOnAnotherFileSystemGetsTheWorkersCopy) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  struct stat shm{}, tmp{};
  // The test needs a mount apart from /tmp, so the move into htdocs can't be a rename and the
  // copying path runs.
  if (stat("/dev/shm", &shm) != 0 || stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system apart from /tmp";
  char tmpl[] = "/dev/shm/wlt.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string volume = tmpl;
  chmod(volume.c_str(), 0755);
  MadeUnderRoot m;
  ASSERT_EQ(mkdirAll(m.a->path("")), "");
  // htdocs is a link to the folder on the other file system.
  ASSERT_EQ(symlink(volume.c_str(), m.a->path("htdocs").c_str()), 0);
  ASSERT_EQ(m.make(), "");
  mkdirAll(m.at("shop/vendor/bin"), 0700);
  writeText(m.at("shop/vendor/autoload.php"), "<?php");
  // A relative link inside the project and an absolute one to /etc show that links are copied as
  // links, not followed.
  ASSERT_EQ(symlink("../autoload.php", m.at("shop/vendor/bin/link").c_str()), 0);
  ASSERT_EQ(symlink("/etc", m.at("shop/etc").c_str()), 0);
  for (const char* rel : {"shop", "shop/vendor", "shop/vendor/bin", "shop/vendor/autoload.php", "shop/vendor/bin/link",
                          "shop/etc"})
    m.give(rel);
  bool placed = false;
  EXPECT_EQ(m.gen.moveOut(*m.a, "shop", m.site, m.worker, placed), "");
  EXPECT_TRUE(placed);
  struct stat st{};
  ASSERT_EQ(lstat((volume + "/shop").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(readText(volume + "/shop/vendor/autoload.php"), "<?php");
  std::string target;
  EXPECT_TRUE(readLinkText(volume + "/shop/vendor/bin/link", target));
  EXPECT_EQ(target, "../autoload.php") << "links are copied as links";
  EXPECT_TRUE(readLinkText(volume + "/shop/etc", target));
  EXPECT_EQ(target, "/etc");
  for (const char* rel : {"shop", "shop/vendor", "shop/vendor/autoload.php", "shop/vendor/bin/link", "shop/etc"}) {
    ASSERT_EQ(lstat((volume + "/" + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, m.worker.uid) << rel << " is the worker's";
  }
  // removeTreeNoFollow clears the /dev/shm folder, which no TempDir owns.
  removeTreeNoFollow(volume);
}

TEST(ComposerRecipes, MissingComposerIsInstalledFirst) {
  TempDir t;
  auto a = makeTestApp(t.file("r"));
  if (phpCLI(*a).empty()) GTEST_SKIP() << "PHP's command-line program is needed";
  Job j;
  j.begin("shop", "symfony");
  newSite(*a, {"symfony", "shop", ""}, j);
  // Without tools/composer.phar the recipe first installs Composer; here the install fails, so the
  // job ends with that error and makes no site folder.
  EXPECT_EQ(allLines(j), (std::vector<std::string>{"▸ Installing Composer…", "", "✘ Composer couldn't be installed"}));
  EXPECT_FALSE(pathExists(a->path("htdocs/shop")));
}

TEST(NewSiteRecipes, UnknownKindAndBlankPage) {
  TempDir t;
  auto a = makeTestApp(t.file("r"));
  Job j;
  j.begin("x", "perl");
  // An unknown kind fails before any folder is made.
  newSite(*a, {"perl", "x", ""}, j);
  EXPECT_EQ(j.snapshot().Error, "unknown site type");
  EXPECT_FALSE(pathExists(a->path("htdocs/x")));

  Job k;
  k.begin("Blog_1", "blank");
  newSite(*a, {"blank", "Blog_1", ""}, k);
  // Blog_1 gives the host blog-1: lower case, with the underscore turned into a hyphen.
  EXPECT_EQ(k.snapshot().Done, "http://blog-1.localhost/");
  std::string page = readText(a->path("htdocs/Blog_1/index.php"));
  EXPECT_TRUE(startsWith(page, "<?php\n// Blog_1: made with Wendlor Panel. Edit this file to start.\n"));
  EXPECT_TRUE(contains(page, "<title>Blog_1</title>") && contains(page, "<h1>Blog_1</h1>"));
  SiteMeta m = loadMeta(*a)["Blog_1"];
  EXPECT_EQ(m.Kind, "blank");
  EXPECT_EQ(m.DB, "");
  // Only the length of Created is fixed, since its value depends on the day the test runs.
  EXPECT_EQ(m.Created.size(), 10u);
}

// The zip site's archive passes through no name another account could make
// first in tmp/: whatever stands at the old fixed name tmp/newsite.zip.part
// is neither written through nor unpacked into the site, and nothing of the
// job stays in tmp/.
TEST(NewSiteRecipes, ZipArchiveNeverPassesThroughAPlantedName) {
  TempDir src;
  // The zip's only file sits under a site-main/ top folder, while the site gets index.html at its
  // root, so that top folder is stripped.
  ASSERT_EQ(makeArchive(src.file("site.zip"), {{"site-main/index.html", "file", "<h1>from the zip</h1>"}}), "");
  std::string zip = readText(src.file("site.zip"));
  FixtureServer fx;
  // The fixture server hands out the zip's bytes, so the recipe downloads it over HTTP.
  fx.srv.Get("/site.zip",
             [&zip](const httplib::Request&, httplib::Response& r) { r.set_content(zip, "application/zip"); });
  fx.start();
  for (auto& p : plantKinds()) {
    TempDir t;
    auto a = makeTestApp(t.file("r"));
    // The planted object takes the name tmp/newsite.zip.part, so the job must keep its download
    // elsewhere.
    Planted planted(a->path("tmp/newsite.zip.part"), t.file("outside/secret"), p.kind);
    Job j;
    j.begin("fromzip", "zip");
    newSite(*a, {"zip", "fromzip", fx.url("/site.zip")}, j);
    EXPECT_EQ(j.snapshot().Error, "") << p.what;
    EXPECT_EQ(readText(a->path("htdocs/fromzip/index.html")), "<h1>from the zip</h1>") << p.what;
    EXPECT_EQ(listDir(a->path("htdocs/fromzip")), std::vector<std::string>{"index.html"}) << p.what;
    planted.expectUntouched(p.what);
    // Only the planted entry remains in tmp/, so the job's own download is gone once it ends.
    EXPECT_EQ(listDir(a->path("tmp")), std::vector<std::string>{"newsite.zip.part"}) << p.what;
  }
}
