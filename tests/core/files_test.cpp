#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app.h"
#include "core/instance.h"
#include "tests/test_util.h"

namespace {

mode_t lstatMode(const std::string& path) {
  struct stat st{};
  lstat(path.c_str(), &st);
  return st.st_mode;
}

TEST(OpenNoFollow, RefusesLinksAndOtherKindsWithoutTouchingThem) {
  TempDir t;
  std::string target = t.file("target");
  writeText(target, "keep");
  symlink(target.c_str(), t.file("link").c_str());
  symlink(t.file("nowhere").c_str(), t.file("dangling").c_str());
  mkfifo(t.file("fifo").c_str(), 0644);  // with no reader, a blocking open would hang
  mkdirAll(t.file("dir"));
  const std::pair<const char*, int> refused[] = {{"link", ELOOP}, {"dangling", ELOOP}, {"fifo", ENXIO}, {"dir", EISDIR}};
  for (auto& [name, err] : refused) {
    errno = 0;
    EXPECT_EQ(openAppendNoFollow(t.file(name)), -1) << name;
    EXPECT_EQ(errno, err) << name;
  }
  EXPECT_EQ(readText(target), "keep");
  EXPECT_FALSE(pathExists(t.file("nowhere"))) << "a dangling link never creates its target";

  int fd = openAppendNoFollow(t.file("new.log"), 0640);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "a\n", 2), 2);
  close(fd);
  fd = openAppendNoFollow(t.file("new.log"));
  EXPECT_EQ(write(fd, "b\n", 2), 2);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(fd);
  EXPECT_EQ(readText(t.file("new.log")), "a\nb\n");
  EXPECT_EQ(lstatMode(t.file("new.log")) & 0777, 0640u);

  EXPECT_NE(writeFilePlain(t.file("link"), "over", 0644), "");
  EXPECT_EQ(readText(target), "keep");
}

// A whole-file write keeps the mode of the file it replaces, never the mode of
// what a link in its place leads to, and never writes through the link.
TEST(WriteFileAtomic, KeepsOnlyAFilesOwnModeAndReplacesALink) {
  TempDir t;
  std::string outside = t.file("outside");
  std::string path = t.file("conf/settings.json");
  struct Case {
    const char* what;
    int had;  // the mode of a file already there, 0 for a link to `outside`, -1 for nothing
    int want;
  } cases[] = {
      {"a new file", -1, 0600},
      {"an existing file keeps its mode", 0640, 0640},
      {"a link to a file open to all", 0, 0600},
  };
  for (auto& c : cases) {
    mkdirAll(t.file("conf"));
    unlink(path.c_str());
    writeText(outside, "root's own");
    chmod(outside.c_str(), 0666);
    if (c.had > 0) {
      writeText(path, "old");
      chmod(path.c_str(), mode_t(c.had));
    }
    if (c.had == 0) {
      ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
    }
    ASSERT_EQ(writeFileAtomic(path, "{}", 0600), "") << c.what;
    EXPECT_TRUE(S_ISREG(lstatMode(path))) << c.what;
    EXPECT_EQ(modeOf(path), c.want) << c.what;
    EXPECT_EQ(readText(path), "{}") << c.what;
    EXPECT_EQ(readText(outside), "root's own") << c.what;
    EXPECT_EQ(modeOf(outside), 0666) << c.what;
    EXPECT_EQ(listDir(t.file("conf")), std::vector<std::string>{"settings.json"}) << c.what;
  }
}

// Files other programs may put in place: only a regular file within the cap
// is read; every other kind is refused at once, without blocking or growing.
TEST(ReadForeignFile, OnlyRegularFilesWithinTheCap) {
  TempDir t;
  constexpr size_t cap = 1 << 20;
  writeText(t.file("plain"), "hello");
  writeText(t.file("at-cap"), std::string(cap, 'a'));
  writeText(t.file("over-cap"), std::string(cap + 1, 'a'));
  // 50 MB that the size alone gives away (sparse: nothing is written).
  int big = open(t.file("big").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(big, 50 << 20), 0);
  close(big);
  symlink(t.file("plain").c_str(), t.file("link").c_str());
  symlink("/dev/zero", t.file("zero").c_str());
  symlink(t.file("nowhere").c_str(), t.file("dangling").c_str());
  mkfifo(t.file("fifo").c_str(), 0644);  // with no writer, a blocking open would hang
  mkdirAll(t.file("dir"));
  struct Case {
    const char* name;
    FileLinks links;
    int err;  // 0: read
    size_t size;
  } cases[] = {
      {"plain", FileLinks::refuse, 0, 5},
      {"at-cap", FileLinks::refuse, 0, cap},
      {"over-cap", FileLinks::refuse, EFBIG, 0},
      {"big", FileLinks::follow, EFBIG, 0},
      {"link", FileLinks::follow, 0, 5},
      {"link", FileLinks::refuse, ELOOP, 0},
      {"zero", FileLinks::follow, EINVAL, 0},
      {"zero", FileLinks::refuse, ELOOP, 0},
      {"dangling", FileLinks::follow, ENOENT, 0},
      {"fifo", FileLinks::follow, EINVAL, 0},
      {"dir", FileLinks::follow, EINVAL, 0},
      {"missing", FileLinks::follow, ENOENT, 0},
  };
  for (auto& c : cases) {
    std::string label = std::string(c.name) + (c.links == FileLinks::follow ? " (follow)" : " (refuse)");
    std::string out = "left over";
    bool ok = readForeignFile(t.file(c.name), cap, c.links, out);
    int err = ok ? 0 : errno;
    EXPECT_EQ(ok, c.err == 0) << label;
    EXPECT_EQ(err, c.err) << label;
    EXPECT_EQ(out.size(), c.size) << label;
  }
  std::string out;
  ASSERT_TRUE(readForeignFile(t.file("plain"), cap, FileLinks::refuse, out));
  EXPECT_EQ(out, "hello");
  // A file whose size the system doesn't report is still held to the cap.
  errno = 0;
  EXPECT_FALSE(readForeignFile("/proc/self/status", 16, FileLinks::follow, out));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_TRUE(out.empty());
}

TEST(PanelAddressFile, PrivateAndNeverThroughALink) {
  TempDir t;
  auto a = makeTestApp(t.path);
  std::string path = t.file(".panel-url");
  std::string target = t.file("elsewhere");
  writeText(target, "keep");
  chmod(target.c_str(), 0644);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  publishURL(*a, "http://127.0.0.1:1/?t=secret");
  EXPECT_TRUE(S_ISREG(lstatMode(path)));
  EXPECT_EQ(lstatMode(path) & 0777, 0600u);
  EXPECT_EQ(readText(path), "http://127.0.0.1:1/?t=secret\n");
  EXPECT_EQ(readText(target), "keep");

  // An older file readable by others doesn't pass its mode on.
  chmod(path.c_str(), 0644);
  publishURL(*a, "http://127.0.0.1:2/?t=other");
  EXPECT_EQ(lstatMode(path) & 0777, 0600u);
  EXPECT_EQ(readText(path), "http://127.0.0.1:2/?t=other\n");
}

}  // namespace
