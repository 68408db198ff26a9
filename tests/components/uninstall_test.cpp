/*
 * Tests the uninstall routine, first the pure text step that strips the panel's marked block from
 * hosts file contents, then whole runs against a temporary root. Each run uses a fake HOME and a
 * fake hosts file, set through environment variables before the app is made. Each run test fills
 * the root with entries and calls runUninstall. It then checks the report's removed, kept and
 * notes lists against what is left on disk, in the root, the home folder and the hosts file.
 */
#include "components/uninstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/app.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "sites/sites.h"
#include "tests/test_util.h"

namespace {

// Sets an environment variable for the life of the guard, then puts the old value back.
struct EnvGuard {
  std::string name, old;
  bool had;
  // The old value is copied into a string before setenv, because the pointer getenv returns may
  // not outlive a change to the environment.
  EnvGuard(const std::string& n, const std::string& v) : name(n) {
    const char* o = getenv(n.c_str());
    // had tells the destructor whether to restore a value or unset the variable, so a variable
    // that was absent doesn't come back as an empty string.
    had = o != nullptr;
    if (had) old = o;
    setenv(n.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// A root folder inside a temporary folder that also holds HOME and the hosts file.
struct UninstallFixture {
  TempDir t;
  std::string root = t.file("r");
  std::string home = t.file("home");
  std::string hosts = t.file("hosts");
  // Members initialise in declaration order, so these guards run after root, home and hosts hold
  // their paths and before the constructor body makes the app. Destruction runs in reverse, so the
  // app is gone before the variables are restored.
  EnvGuard homeEnv{"HOME", home};
  EnvGuard xdg{"XDG_CONFIG_HOME", home + "/.config"};
  EnvGuard hostsEnv{"WENDLOR_HOSTS_FILE", hosts};
  std::shared_ptr<App> a;

  // The default hosts text has no panel block, so tests that don't pass their own text expect the
  // hosts file to stay unchanged.
  explicit UninstallFixture(const std::string& hostsText = "127.0.0.1 localhost\n") {
    mkdirAll(root);
    mkdirAll(home);
    writeText(hosts, hostsText);
    // The app is made only after the folders and the hosts file exist.
    a = makeTestApp(root);
  }
  // Report entries are full paths, so expectations are built with at() to match them as strings.
  std::string at(const std::string& rel) const { return root + "/" + rel; }
};

// The block ends without a line end so each case can supply its own, including carriage-return
// variants made with replaceAll.
const std::string kBlock = "# Wendlor Panel start\n127.0.0.1 blog.test www.blog.test\n# Wendlor Panel end";

}  // namespace

TEST(HostsWithoutBlock, Table) {
  struct Case {
    const char* what;
    std::string in, want, err;
  } cases[] = {
      {"block in the middle joined by one line end", "127.0.0.1 localhost\n\n" + kBlock + "\n\n10.0.0.1 nas\n",
       "127.0.0.1 localhost\n10.0.0.1 nas\n", ""},
      {"block at the end", "127.0.0.1 localhost\n\n" + kBlock + "\n", "127.0.0.1 localhost\n", ""},
      {"carriage returns kept throughout",
       "127.0.0.1 localhost\r\n\r\n" + replaceAll(kBlock, "\n", "\r\n") + "\r\n::1 localhost\n",
       "127.0.0.1 localhost\r\n::1 localhost\r\n", ""},
      {"text after the end marker on its line stays", "a\n" + kBlock + " trailing\nb\n", "a\n trailing\nb\n", ""},
      {"no block: unchanged", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n", ""},
      {"no end marker: unchanged with an error", "a\n# Wendlor Panel start\nb\n", "a\n# Wendlor Panel start\nb\n",
       "the Wendlor block isn't closed"},
  };
  for (auto& c : cases) {
    // err starts non-empty so each case proves hostsWithoutBlock overwrites it, with an empty
    // string on success.
    std::string err = "stale";
    // Example: "localhost\n\n" + block + "\n\nnas\n" loses the block and both blank lines, leaving
    // "localhost\nnas\n". In the carriage-return case even the final line, written with "\n",
    // comes back ending in "\r\n".
    EXPECT_EQ(hostsWithoutBlock(c.in, err), c.want) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
  }
}

TEST(RunUninstall, RemovesTheRootEntriesInOrderAndKeepsTheUsersOwn) {
  UninstallFixture f;
  // The names with .old- and .new suffixes must be removed as well, while my-notes.txt must
  // survive.
  for (auto* d : {"htdocs/blog", "data/mysql", "config/ssl", "php.old-1700000000/bin", "node.new/bin", "tmp"})
    mkdirAll(f.at(d));
  writeText(f.at("wendlor.json"), "{}");
  writeText(f.at(".panel.lock"), "");
  writeText(f.at("open-panel.html"), "");
  writeText(f.at("my-notes.txt"), "mine");
  // A linked entry goes as a link; what it points at stays.
  std::string outside = f.t.file("outside");
  mkdirAll(outside);
  writeText(outside + "/keep.txt", "x");
  ASSERT_EQ(symlink(outside.c_str(), f.at("tools").c_str()), 0);
  // A login item to take away.
  mkdirAll(f.home + "/.config/autostart");
  writeText(f.home + "/.config/autostart/com.wendlor.panel.desktop", "[Desktop Entry]\n");

  // false means the sites are not kept.
  UninstallReport r = runUninstall(*f.a, false);

  // Expected order: the login item first, then the root entries in a fixed order, then the
  // leftover .old/.new folders. logs appears although the test never made it, because the app
  // writes its log file there. No hosts entry is listed, since the default hosts text has no
  // block.
  std::vector<std::string> want = {"open at sign-in", f.at("tools"),   f.at("config"),
                                   f.at("logs"),      f.at("tmp"),     f.at("htdocs"),
                                   f.at("data"),      f.at("wendlor.json"), f.at("open-panel.html"),
                                   f.at(".panel.lock"), f.at("php.old-1700000000"), f.at("node.new")};
  EXPECT_EQ(r.removed, want);
  EXPECT_TRUE(r.kept.empty());
  EXPECT_TRUE(r.notes.empty());
  EXPECT_EQ(listDir(f.root), std::vector<std::string>{"my-notes.txt"});
  EXPECT_TRUE(fileExists(outside + "/keep.txt"));
  EXPECT_FALSE(pathExists(f.home + "/.config/autostart/com.wendlor.panel.desktop"));
  EXPECT_EQ(readText(f.hosts), "127.0.0.1 localhost\n");
  // The log file went with logs/; logging goes on in memory.
  f.a->log("panel", "info", "after");
  EXPECT_FALSE(pathExists(f.at("logs")));
}

TEST(RunUninstall, KeepingTheSitesKeepsThemAndTheRootFolder) {
  UninstallFixture f;
  for (auto* d : {"backups/sites", "data", "htdocs", "apache"}) mkdirAll(f.at(d));
  // true keeps htdocs, data and backups, in that order, and removes the rest, such as apache. The
  // root stays because it is not empty.
  UninstallReport r = runUninstall(*f.a, true);
  EXPECT_EQ(r.kept, (std::vector<std::string>{f.at("htdocs"), f.at("data"), f.at("backups")}));
  for (auto& p : r.kept) EXPECT_EQ(std::count(r.removed.begin(), r.removed.end(), p), 0) << p;
  EXPECT_EQ(std::count(r.removed.begin(), r.removed.end(), f.at("apache")), 1);
  EXPECT_EQ(listDir(f.root), (std::vector<std::string>{"backups", "data", "htdocs"}));
}

TEST(RunUninstall, EmptiedRootFolderGoes) {
  UninstallFixture f;
  // A fresh fixture holds only what the app made, so after uninstall the empty root itself is
  // removed.
  runUninstall(*f.a, false);
  EXPECT_FALSE(pathExists(f.root));
}

TEST(RunUninstall, HostsBlock) {
  struct Case {
    const char* what;
    std::string hosts, after;
    bool removed;
    std::string note;
  } cases[] = {
      {"block removed, carriage returns kept", "127.0.0.1 localhost\r\n\r\n" + replaceAll(kBlock, "\n", "\r\n") + "\r\n",
       "127.0.0.1 localhost\r\n", true, ""},
      {"unclosed block left with a note", "a\n# Wendlor Panel start\nb\n", "a\n# Wendlor Panel start\nb\n", false,
       "The .test lines in {hosts} couldn't be removed (the Wendlor block isn't closed). Delete the lines between "
       "\"# Wendlor Panel start\" and \"# Wendlor Panel end\" yourself."},
  };
  for (auto& c : cases) {
    // Each case gets its own fixture, so its hosts text is the file's starting content.
    UninstallFixture f(c.hosts);
    UninstallReport r = runUninstall(*f.a, false);
    EXPECT_EQ(readText(f.hosts), c.after) << c.what;
    bool listed = std::count(r.removed.begin(), r.removed.end(), "the .test lines in the hosts file") == 1;
    EXPECT_EQ(listed, c.removed) << c.what;
    std::vector<std::string> notes;
    // The expected note names the real hosts path in place of the {hosts} placeholder.
    if (!c.note.empty()) notes.push_back(replaceAll(c.note, "{hosts}", f.hosts));
    EXPECT_EQ(r.notes, notes) << c.what;
  }
}

TEST(RunUninstall, RefusesARootFolderThatHoldsTheHomeFolder) {
  TempDir t;
  std::string home = t.file("home");
  // Two passes: the root is the home folder itself, then the home folder's parent. Both must be
  // refused with no removals and one note.
  for (auto& root : {home, t.path}) {
    mkdirAll(home + "/htdocs");
    writeText(home + "/wendlor.json", "{}");
    // Scoped to the loop body, so HOME is restored after each pass, and set before the app is
    // made.
    EnvGuard h("HOME", home);
    auto a = makeTestApp(root);
    UninstallReport r = runUninstall(*a, false);
    EXPECT_TRUE(r.removed.empty()) << root;
    ASSERT_EQ(r.notes.size(), 1u) << root;
    EXPECT_NE(r.notes[0].find("home folder"), std::string::npos) << r.notes[0];
    EXPECT_TRUE(dirExists(home + "/htdocs")) << root;
    EXPECT_TRUE(fileExists(home + "/wendlor.json")) << root;
  }
}

TEST(RunUninstall, TakesTheAuthorityOutOfTheNSSStore) {
  // The test runs only where certutil is on PATH.
  if (lookPath("certutil").empty()) GTEST_SKIP() << "certutil missing";
  UninstallFixture f;
  ASSERT_EQ(trustCA(*f.a), "");
  ASSERT_TRUE(caTrusted(*f.a));
  // The sql: prefix makes certutil open the SQLite form of the NSS database in the fake home.
  std::string db = "sql:" + f.home + "/.pki/nssdb";
  RunResult before = runProgram({"certutil", "-L", "-d", db}, std::chrono::seconds(30));
  ASSERT_NE(before.out.find("Wendlor Panel Local CA"), std::string::npos);

  UninstallReport r = runUninstall(*f.a, false);

  EXPECT_EQ(std::count(r.removed.begin(), r.removed.end(), "the trusted HTTPS certificate"), 1);
  EXPECT_TRUE(r.notes.empty());
  RunResult after = runProgram({"certutil", "-L", "-d", db}, std::chrono::seconds(30));
  // Exit code 0 shows the database still opens after the authority was deleted.
  EXPECT_EQ(after.exitCode, 0);
  EXPECT_EQ(after.out.find("Wendlor Panel Local CA"), std::string::npos) << after.out;
}

TEST(RunUninstall, UntrustedAuthorityLeavesTheStoreAlone) {
  UninstallFixture f;
  // No trust marker: the store isn't looked at and nothing is listed.
  UninstallReport r = runUninstall(*f.a, false);
  EXPECT_EQ(std::count(r.removed.begin(), r.removed.end(), "the trusted HTTPS certificate"), 0);
  // With no trust recorded, no .pki folder may even be created.
  EXPECT_FALSE(pathExists(f.home + "/.pki"));
}
