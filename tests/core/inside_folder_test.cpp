#include "core/inside_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.h"
#include "tests/test_util.h"

namespace {

constexpr size_t kCap = 1 << 16;

// A folder another account can change ("site") beside one it must never lead
// to ("outside", holding the same names with other text).
struct Fixture {
  TempDir t;
  std::string site = t.file("site"), outside = t.file("outside");
  Fixture() {
    writeText(site + "/a/b/file", "inside");
    writeText(site + "/plain", "hello");
    writeText(outside + "/b/file", "outside");
    writeText(outside + "/secret", "outside");
  }
  std::string read(const std::string& rel, int& err) const {
    std::string out = "left over";
    errno = 0;
    bool ok = readForeignFileInside(site, rel, kCap, out);
    err = ok ? 0 : errno;
    return out;
  }
};

int openFolder(const std::string& path) { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

TEST(ReadInsideFolder, NoLinkAtAnyPartAndNothingAbove) {
  Fixture f;
  symlink((f.outside + "/secret").c_str(), (f.site + "/link-file").c_str());
  symlink(f.outside.c_str(), (f.site + "/link-dir").c_str());
  symlink(f.outside.c_str(), (f.site + "/a/link-mid").c_str());
  symlink("/dev/zero", (f.site + "/zero").c_str());
  mkfifo((f.site + "/pipe").c_str(), 0644);  // with no writer, a blocking open would hang
  writeText(f.site + "/big", std::string(kCap + 1, 'x'));
  struct Case {
    std::string rel;
    int err;  // 0: read
    std::string text;
  } cases[] = {
      {"plain", 0, "hello"},
      {"a/b/file", 0, "inside"},
      {"./a//b/./file", 0, "inside"},
      {"link-file", ELOOP, ""},
      {"link-dir/b/file", ELOOP, ""},
      {"a/link-mid/b/file", ELOOP, ""},
      {"zero", ELOOP, ""},
      {"../outside/secret", EXDEV, ""},
      {"a/../../outside/secret", EXDEV, ""},
      {"a/b/../../plain", EXDEV, ""},
      {f.outside + "/secret", EXDEV, ""},
      {"pipe", EINVAL, ""},
      {"big", EFBIG, ""},
      {"plain/x", ENOTDIR, ""},
      {"a", EINVAL, ""},
      {"missing", ENOENT, ""},
  };
  for (auto& c : cases) {
    int err = 0;
    EXPECT_EQ(f.read(c.rel, err), c.text) << c.rel;
    EXPECT_EQ(err, c.err) << c.rel;
  }

  struct stat st{};
  ASSERT_TRUE(lstatInside(f.site, "a/link-mid", st));
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a link at the last part shows as the link";
  ASSERT_TRUE(lstatInside(f.site, "a/b", st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  errno = 0;
  EXPECT_FALSE(lstatInside(f.site, "link-dir/b/file", st));
  EXPECT_EQ(errno, ELOOP);
  errno = 0;
  EXPECT_FALSE(lstatInside(f.site, "../outside", st));
  EXPECT_EQ(errno, EXDEV);
}

// The other account swaps a part for a link between two looks: the path no
// longer leads anywhere, and a folder opened before the swap stays the folder
// it was, wherever it went.
TEST(ReadInsideFolder, APartSwappedForALinkLeadsNowhere) {
  Fixture f;
  int siteFd = openFolder(f.site);
  ASSERT_GE(siteFd, 0);
  int aFd = openInside(siteFd, "a", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(aFd, 0);
  int err = 0;
  ASSERT_EQ(f.read("a/b/file", err), "inside");

  ASSERT_EQ(rename((f.site + "/a").c_str(), (f.site + "/a-moved").c_str()), 0);
  ASSERT_EQ(symlink(f.outside.c_str(), (f.site + "/a").c_str()), 0);
  EXPECT_EQ(f.read("a/b/file", err), "");
  EXPECT_EQ(err, ELOOP);
  std::string out;
  int fd = openInside(aFd, "b/file", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(readForeignFd(fd, kCap, out));
  EXPECT_EQ(out, "inside");
  close(fd);

  // A part below the folder already opened, swapped too.
  ASSERT_EQ(rename((f.site + "/a-moved/b").c_str(), (f.site + "/a-moved/b-old").c_str()), 0);
  ASSERT_EQ(symlink((f.outside + "/b").c_str(), (f.site + "/a-moved/b").c_str()), 0);
  errno = 0;
  EXPECT_EQ(openInside(aFd, "b/file", O_RDONLY), -1);
  EXPECT_EQ(errno, ELOOP);
  errno = 0;
  EXPECT_EQ(openInside(aFd, "b", O_RDONLY | O_DIRECTORY), -1);
  EXPECT_EQ(errno, ELOOP);
  close(aFd);
  close(siteFd);
  EXPECT_EQ(readText(f.outside + "/b/file"), "outside");
}

}  // namespace
