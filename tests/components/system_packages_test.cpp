/*
 * Tests how a batch of components becomes one system package-manager command and how that command
 * is run. installCommand maps component ids to package names through the loaded sources. It picks
 * the program from the manager and the caller's rights (root, pkexec available), or returns error
 * text when it can't proceed. The AptRun fixture runs installSystemMode against fake apt-get,
 * systemctl and service scripts put first on PATH, each of which appends its call to a file. It
 * then checks the log lines, the outcome for each exit code, and each component's busy flag and
 * stage, which are read under the component's mutex.
 */
#include "components/system_packages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "components/component.h"
#include "components/sources.h"
#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "tests/test_util.h"

namespace {

// Only the manager and the Homebrew prefix matter here, and the brew program path is built from
// the prefix.
Layout layoutFor(const std::string& manager) {
  Layout L;
  L.Manager = manager;
  L.Prefix = "/opt/homebrew";
  return L;
}

TEST(InstallCommand, PerManagerAndRights) {
  resetSourcesForTest();
  // The same ids map to different names per manager: brew uses httpd for apache, and apt gives
  // apache2 plus libapache2-mod-php.
  std::vector<std::string> batch = {"apache", "php", "mariadb"};
  struct Case {
    std::string manager;
    bool root, pkexec;
    std::string program, errStart;
  } cases[] = {
      {"", false, true, "", "Homebrew isn't installed. Install it from https://brew.sh, then click Install again."},
      {"brew", true, true, "", "Homebrew doesn't run as root. Open Wendlor Panel as your normal user."},
      {"brew", false, false, "/opt/homebrew/bin/brew", ""},
      {"apt", true, false, "/bin/sh", ""},
      {"apt", false, true, "pkexec", ""},
      {"apt", false, false, "", "Installing needs administrator rights. Run this in a terminal, then click Install again:\n"
                                "sudo apt-get install -y apache2 libapache2-mod-php"},
      {"pacman", true, true, "", "Homebrew isn't installed."},  // no package lists for it
  };
  // Only the start of err is compared, since longer messages continue past it. Root runs apt
  // through /bin/sh directly, a normal user with pkexec goes through pkexec, and without either
  // the user gets a sudo line to run. Homebrew refuses root whatever pkexec says.
  for (auto& c : cases) {
    InstallCommand cmd = installCommand(layoutFor(c.manager), batch, false, c.root, c.pkexec);
    EXPECT_EQ(cmd.program, c.program) << c.manager;
    EXPECT_TRUE(startsWith(cmd.err, c.errStart)) << c.manager << ": " << cmd.err;
    if (!c.errStart.empty()) EXPECT_FALSE(cmd.err.empty()) << c.manager;
  }
  // Upgrading with brew runs brew upgrade with the mapped names, in batch order.
  auto brew = installCommand(layoutFor("brew"), batch, true, false, false);
  EXPECT_EQ(brew.args, (std::vector<std::string>{"upgrade", "httpd", "php", "mariadb"}));
  EXPECT_EQ(brew.manager, "Homebrew");

  // As root, args[1] holds the whole shell script for /bin/sh.
  auto apt = installCommand(layoutFor("apt"), {"nginx", "redis"}, false, true, false);
  ASSERT_EQ(apt.args.size(), 2u);
  const std::string& script = apt.args[1];
  EXPECT_NE(script.find("export DEBIAN_FRONTEND=noninteractive"), std::string::npos);
  // nginx brings php-cgi along, and redis maps to redis-server; each installed service is then
  // disabled and stopped.
  EXPECT_NE(script.find("--force-confold nginx php-cgi redis-server\n"), std::string::npos) << script;
  EXPECT_NE(script.find("systemctl disable --now nginx "), std::string::npos);
  EXPECT_NE(script.find("systemctl disable --now redis-server "), std::string::npos);
  // Through pkexec, the script moves to args[2] after /bin/sh, and an upgrade passes
  // --only-upgrade so apt adds no new packages.
  auto pk = installCommand(layoutFor("apt"), {"redis"}, true, false, true);
  EXPECT_EQ(pk.args[0], "/bin/sh");
  EXPECT_NE(pk.args[2].find("--only-upgrade"), std::string::npos);
}

TEST(InstallCommand, RefusesPackageNamesAShellCouldRead) {
  TempDir t;
  auto a = makeTestApp(t.path);
  // A user list whose package name carries a shell command.
  writeText(t.file("config/sources.json"),
            R"({"format": 1, "packages": {"apt": {"redis": ["redis-server; touch /tmp/x"]}}})");
  loadSources(*a);
  // The whole command is refused with no program, naming the bad package name and the file to
  // check.
  auto cmd = installCommand(layoutFor("apt"), {"redis"}, false, true, false);
  EXPECT_EQ(cmd.program, "");
  EXPECT_EQ(cmd.err, "the package name \"redis-server; touch /tmp/x\" isn't valid; check config/sources.json");
  // Lowercase letters, digits and the characters + . - pass. A leading dash, uppercase letters, a
  // space or an empty name fail.
  for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"php8.2-cli", true}, {"libstdc++6", true}, {"-x", false}, {"Php", false}, {"a b", false}, {"", false}})
    EXPECT_EQ(validPackageName(name), ok) << name;
  // Resets so the bad user list doesn't reach later tests.
  resetSourcesForTest();
}

// Runs installs against a fake apt-get and systemctl placed first on PATH.
struct AptRun : ::testing::Test {
  TempDir t;
  std::shared_ptr<App> a;
  // Taken when the fixture is built, before SetUp changes PATH, so TearDown can put it back.
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  void SetUp() override {
    // Needs a Debian machine with apache2, since the success message names Apache 2.x. It also
    // needs root, since as root the script runs directly instead of through pkexec.
    if (!fileExists("/usr/bin/apt-get") || !fileExists("/usr/sbin/apache2")) GTEST_SKIP() << "needs Debian's apache2";
    if (geteuid() != 0) GTEST_SKIP() << "runs the script directly as root";
    resetSourcesForTest();
    a = makeTestApp(t.file("r"));
    mkdirAll(t.file("bin"));
    // The fake systemctl and service only record their arguments, so no real service is touched.
    writeScript("systemctl", "echo \"systemctl $*\" >> " + t.file("calls") + "\n");
    writeScript("service", "echo \"service $*\" >> " + t.file("calls") + "\n");
    setenv("PATH", (t.file("bin") + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath.c_str(), 1); }
  void writeScript(const std::string& name, const std::string& body) {
    writeText(t.file("bin/" + name), "#!/bin/sh\n" + body);
    chmod(t.file("bin/" + name).c_str(), 0755);
  }
  // Log entries as "level message", optionally only those from one source.
  std::vector<std::string> messages(const std::string& src = "") {
    std::vector<std::string> out;
    for (auto& e : a->logsSince(0))
      if (src.empty() || e.Src == src) out.push_back(e.Level + " " + e.Msg);
    return out;
  }
};

TEST_F(AptRun, OutcomesFollowTheExitCode) {
  struct Case {
    int code;
    bool ok;
    std::string last;
  } cases[] = {
      {0, true, ""},
      {126, false, "error The password prompt was closed, so nothing was installed."},
      {127, false, "error The password prompt was closed, so nothing was installed."},
      {100, false, "error The installer stopped with an error (code 100). See the lines above."},
  };
  // Each code is tried with a fresh log and a new fake apt-get that exits with it. 0 succeeds, 126
  // and 127 are read as a closed password prompt, and any other code is reported with its number.
  for (auto& c : cases) {
    a->clearLog();
    writeScript("apt-get", "echo \"apt-get $*\" >> " + t.file("calls") + "\nexit " + std::to_string(c.code) + "\n");
    Component* apache = findComponent(*a, "apache");
    EXPECT_EQ(installSystemMode(*a, {apache}, false), c.ok) << c.code;
    auto msgs = messages("apache");
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front(), "info Installing Apache with apt. This can take a few minutes…");
    if (c.ok) {
      EXPECT_TRUE(startsWith(msgs.back(), "ok Apache 2.")) << msgs.back();
      EXPECT_TRUE(endsWith(msgs.back(), " is installed.")) << msgs.back();
    } else {
      EXPECT_EQ(msgs.back(), c.last);
    }
    // Whatever the outcome, the component must be released: not busy, with no stage left.
    std::lock_guard<std::mutex> l(apache->mu);
    EXPECT_FALSE(apache->busy);
    EXPECT_EQ(apache->stage, "");
  }
  std::string calls = readText(t.file("calls"));
  // The install uses the Dpkg options that keep existing config files, and apache2 is disabled
  // right after.
  EXPECT_NE(calls.find("apt-get install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold apache2\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("systemctl disable --now apache2\n"), std::string::npos) << calls;
}

TEST_F(AptRun, OutputLinesBecomeStagesAndOnlyKeyLinesAreLogged) {
  // 500 'a's plus a final E, to show how a long line is cut.
  std::string longLine(500, 'a');
  longLine += "E";
  // The fake answers update at once and prints two progress lines ended by carriage returns. It
  // then waits for the go file so the test can watch the stage mid-run.
  writeScript("apt-get",
              "echo \"apt-get $*\" >> " + t.file("calls") + "\n"
              "[ \"$1\" = update ] && exit 0\n"
              "printf 'Reading package lists...\\r'\n"
              "printf 'Progress: [ 50%%]\\r'\n"
              "while [ ! -e " + t.file("go") + " ]; do sleep 0.05; done\n"
              "printf 'Setting up apache2 (2.4) ...\\n\\n   \\n'\n"
              "echo 'E: " + longLine + "'\n"
              "i=0; while [ $i -lt 305 ]; do echo \"Error line $i\"; i=$((i+1)); done\n"
              "printf 'last words without a break'\n"
              "exit 0\n");
  Component* apache = findComponent(*a, "apache");
  Component* php = findComponent(*a, "php");
  // Runs in a thread so the stage can be read while apt-get is paused; upgrade is true.
  std::thread run([&] { installSystemMode(*a, {apache, php}, true); });
  std::string seen;
  // Polls up to 200 times at 25 ms, about 5 s, until php shows the last progress line; every
  // component in the batch shares the stage and stays busy.
  for (int i = 0; i < 200 && seen != "Progress: [ 50%]"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::lock_guard<std::mutex> l(php->mu);
    seen = php->stage;
    EXPECT_TRUE(php->busy);
  }
  EXPECT_EQ(seen, "Progress: [ 50%]");
  // Creating go lets the fake apt-get finish.
  writeText(t.file("go"), "");
  run.join();

  auto msgs = messages("apache");
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "info Installing Apache, PHP with apt. This can take a few minutes…");
  // Blank and whitespace-only lines are dropped.
  EXPECT_EQ(msgs[1], "info Setting up apache2 (2.4) ...");
  // The E line loses its "E: " prefix and is cut to 220 characters: the first 219 'a's and the
  // final E.
  EXPECT_EQ(msgs[2], "info " + std::string(220, 'a').substr(0, 219) + "E");
  int errorLines = 0;
  for (auto& m : msgs)
    if (startsWith(m, "info Error line ")) errorLines++;
  EXPECT_EQ(errorLines, 298);  // with the two lines above: 300 logged in all
  // Text ended only by a carriage return updates the stage but never reaches the log.
  for (auto& m : msgs) EXPECT_EQ(m.find("Reading package lists"), std::string::npos);
  // The upgrade flag passed to installSystemMode becomes --only-upgrade on the apt-get line.
  EXPECT_NE(readText(t.file("calls")).find("--only-upgrade"), std::string::npos);
}

TEST(InstallSystemMode, AnEmptyBatchDoesNothing) {
  TempDir t;
  auto a = makeTestApp(t.path);
  // With no components, the call reports success and logs nothing.
  EXPECT_TRUE(installSystemMode(*a, {}, false));
  EXPECT_TRUE(a->logsSince(0).empty());
}

}  // namespace
