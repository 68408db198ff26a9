/*
 * Tests the hosts-file handling. hostsText is checked as a pure text function: it rewrites a hosts
 * file so the panel's marked block lists each site and its www name. syncHosts is checked end to
 * end: it writes through a kept copy in tmp/hosts.new and logs whether anything changed.
 * HostsOverride points the hosts path at a file in each test's own temporary folder through an
 * environment variable. The planted-name test runs once per kind from plantKinds. The root-only
 * test checks that runAsAdmin refuses a symbolic link as its source.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>

#include "core/app.h"
#include "core/files.h"
#include "sites/hosts.h"
#include "tests/core/planted.h"
#include "tests/test_util.h"

namespace {

const std::string kSampleBlock =
    "\n# Wendlor Panel start\n127.0.0.1 blog.test www.blog.test\n127.0.0.1 shop.test www.shop.test\n"
    "# Wendlor Panel end\n";

// Points the hosts file at a file of the test for the life of the guard.
struct HostsOverride {
  // setenv with overwrite 1 replaces any earlier value; the destructor unsets rather than
  // restores, so the end of a nested guard clears an outer guard's value too.
  explicit HostsOverride(const std::string& path) { setenv("WENDLOR_HOSTS_FILE", path.c_str(), 1); }
  ~HostsOverride() { unsetenv("WENDLOR_HOSTS_FILE"); }
};

}  // namespace

// Each case gives the current text, the domains and the exact result. The cases fix several rules:
// the block goes when no domains remain, trailing blank lines collapse to the one before the
// block, and a CRLF file gets CRLF in the block. Also, user lines after an old block move above
// the new one, a start marker without an end is left alone, and a missing final newline is added.
TEST(HostsText, Table) {
  const std::vector<std::string> two = {"blog.test", "shop.test"};
  struct Case {
    const char* what;
    std::string current;
    std::vector<std::string> domains;
    std::string want;
  } cases[] = {
      {"no block, no sites", "127.0.0.1 localhost\n", {}, "127.0.0.1 localhost\n"},
      {"old block removed", "127.0.0.1 localhost\n\n# Wendlor Panel start\n127.0.0.1 a.test www.a.test\n# Wendlor Panel end\n",
       {}, "127.0.0.1 localhost\n"},
      {"block added", "127.0.0.1 localhost\n", two, "127.0.0.1 localhost\n" + kSampleBlock},
      {"trailing empty lines reduced", "127.0.0.1 localhost\n\n\n\n", two, "127.0.0.1 localhost\n" + kSampleBlock},
      {"windows line endings kept", "127.0.0.1 localhost\r\n", {"blog.test"},
       "127.0.0.1 localhost\r\n\r\n# Wendlor Panel start\r\n127.0.0.1 blog.test www.blog.test\r\n# Wendlor Panel end\r\n"},
      {"user lines after the block move up",
       "127.0.0.1 localhost\n\n# Wendlor Panel start\n127.0.0.1 x.test www.x.test\n# Wendlor Panel end\n\n10.0.0.1 nas\n",
       two, "127.0.0.1 localhost\n\n10.0.0.1 nas\n" + kSampleBlock},
      {"start marker without end removes nothing", "a\n# Wendlor Panel start\nb\n", {},
       "a\n# Wendlor Panel start\nb\n"},
      {"no line end at the end of the file", "127.0.0.1 localhost", {}, "127.0.0.1 localhost\n"},
  };
  // The case name labels a failure, since every case shares this one assertion.
  for (auto& c : cases) EXPECT_EQ(hostsText(c.current, c.domains), c.want) << c.what;
  // Making the block again from its own result changes nothing.
  EXPECT_EQ(hostsText(hostsText("x\n", two), two), hostsText("x\n", two));
}

// The hosts file starts with mode 0640, so the check after the write can see whether that mode
// survives the copy.
TEST(SyncHosts, WritesOnceThenFindsNothingChanged) {
  TempDir t;
  auto a = makeTestApp(t.path, R"({"tld": "test"})");
  for (auto* name : {"shop", "blog"}) mkdirAll(t.file(std::string("htdocs/") + name));
  mkdirAll(t.file("tmp"));
  std::string hosts = t.file("hosts");
  writeText(hosts, "127.0.0.1 localhost\n");
  chmod(hosts.c_str(), 0640);
  HostsOverride over(hosts);

  bool changed = false;
  std::string err;
  // hostsContent is asked first and must report the missing block as a change; err is not checked
  // here.
  hostsContent(*a, changed, err);
  EXPECT_TRUE(changed);
  EXPECT_EQ(syncHosts(*a), "");
  EXPECT_EQ(readText(hosts), "127.0.0.1 localhost\n" + kSampleBlock);
  // syncHosts leaves its written copy at tmp/hosts.new, equal to the final hosts text, which is
  // why tmp/ is made beforehand.
  EXPECT_EQ(readText(t.file("tmp/hosts.new")), readText(hosts));
  struct stat st{};
  ASSERT_EQ(stat(hosts.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the administrator copy keeps the file's mode";

  // A second sync with the same sites has nothing to do; the last log line records that, and the
  // one before it is the first sync's message.
  EXPECT_EQ(syncHosts(*a), "");
  auto logs = a->logsSince(0);
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2].Msg, "Hosts file updated. Your .test addresses work now.");
  EXPECT_EQ(logs.back().Msg, "The hosts file is already up to date.");

  // Back to .localhost: the block goes.
  Settings s = a->S();
  // With the tld back to localhost the block is removed and the file returns to its original text
  // with no leftover blank line.
  s.TLD = "localhost";
  a->saveSettings(s);
  EXPECT_EQ(syncHosts(*a), "");
  EXPECT_EQ(readText(hosts), "127.0.0.1 localhost\n");
}

// Errors come back as text, here in the form "open <path>: no such file or directory".
TEST(SyncHosts, Errors) {
  TempDir t;
  auto a = makeTestApp(t.path, R"({"tld": "test"})");
  mkdirAll(t.file("htdocs/blog"));
  {
    HostsOverride over(t.file("missing"));
    EXPECT_EQ(syncHosts(*a), "open " + t.file("missing") + ": no such file or directory");
  }
  // No tmp folder: the temporary copy can't be written and the hosts file stays.
  writeText(t.file("hosts"), "x\n");
  // The first guard's destructor already unset the variable; this one points it at the real file
  // for the rest of the test.
  HostsOverride over(t.file("hosts"));
  EXPECT_NE(syncHosts(*a), "");
  EXPECT_EQ(readText(t.file("hosts")), "x\n");
}

// tmp/hosts.new is only ever a copy kept for a look: whatever another account
// made first at that name is replaced, never written through or into, and the
// hosts file gets the panel's content.
TEST(SyncHosts, ANamePlantedAtTheKeptCopyIsReplacedNotUsed) {
  // Each planted kind gets a fresh folder and app, so one kind's leftovers can't hide another's
  // outcome.
  for (auto& p : plantKinds()) {
    TempDir t;
    auto a = makeTestApp(t.file("r"), R"({"tld": "test"})");
    mkdirAll(a->path("htdocs/blog"));
    std::string hosts = t.file("hosts");
    writeText(hosts, "127.0.0.1 localhost\n");
    HostsOverride over(hosts);
    // Planted puts an object of kind p.kind at tmp/hosts.new, with outside/secret as the outside
    // file whose text must stay Planted::kOutsideText; its stat before the sync is kept in before.
    Planted planted(a->path("tmp/hosts.new"), t.file("outside/secret"), p.kind);
    EXPECT_EQ(syncHosts(*a), "") << p.what;
    std::string want = "127.0.0.1 localhost\n\n# Wendlor Panel start\n127.0.0.1 blog.test www.blog.test\n"
                       "# Wendlor Panel end\n";
    EXPECT_EQ(readText(hosts), want) << p.what;
    EXPECT_EQ(readText(planted.outside), Planted::kOutsideText) << p.what;
    struct stat st{};
    // lstat, so a link left at the name shows as a link and fails the regular-file check; a new
    // inode and the test's own uid show the copy was made anew rather than written into.
    ASSERT_EQ(lstat(a->path("tmp/hosts.new").c_str(), &st), 0) << p.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p.what;
    EXPECT_NE(st.st_ino, planted.before.st_ino) << p.what << ": the planted file was written into";
    EXPECT_EQ(st.st_uid, geteuid()) << p.what;
    EXPECT_EQ(readText(a->path("tmp/hosts.new")), want) << p.what;
    // Only hosts.new may remain in tmp/, so no temporary name of the sync is left behind.
    EXPECT_EQ(listDir(a->path("tmp")), std::vector<std::string>{"hosts.new"}) << p.what;
  }
}

// As root the copy is a plain write into the hosts file: only from the
// regular file at the given name, never from where a link there leads.
TEST(RunAsAdmin, AsRootCopiesOnlyTheRegularFileItself) {
  // The direct copy is only reachable as root, so other users skip.
  if (geteuid() != 0) GTEST_SKIP() << "the copy without pkexec is root's";
  TempDir t;
  std::string dst = t.file("hosts");
  writeText(t.file("secret"), "root's own secret\n");
  writeText(t.file("copy"), "127.0.0.1 localhost\n");
  // link points at a root-owned secret; copying from it must fail so the secret never reaches the
  // hosts file.
  ASSERT_EQ(symlink(t.file("secret").c_str(), t.file("link").c_str()), 0);
  struct Case {
    const char* src;
    std::string wantErr, wantHosts;
  } cases[] = {
      {"link", "open " + t.file("link") + ": too many levels of symbolic links", "old\n"},
      {"copy", "", "127.0.0.1 localhost\n"},
  };
  // dst is reset to "old\n" and 0640 before each case: the link case must leave the old text, the
  // copy case must write the copy, and both keep the mode.
  for (auto& c : cases) {
    writeText(dst, "old\n");
    chmod(dst.c_str(), 0640);
    EXPECT_EQ(runAsAdmin("test", t.file(c.src), dst), c.wantErr) << c.src;
    EXPECT_EQ(readText(dst), c.wantHosts) << c.src;
    EXPECT_EQ(modeOf(dst), 0640) << c.src;
  }
}
