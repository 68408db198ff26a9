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
