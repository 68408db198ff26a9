// Folders checked before use, trees removed and handed over without ever
// following a link. Owners other than the test's own need root, as CI runs;
// a normal user's run skips those cases.
#include "core/own_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "core/files.h"
#include "core/text.h"
#include "tests/test_util.h"

namespace {

// The owner's user id of a path itself (a link's own), -1 when missing.
long ownerId(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? long(st.st_uid) : -1;
}

// lstat means a link to a folder doesn't count as a folder.
bool isRealFolder(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A POSIX access list, as the kernel stores it, that lets `uid` write besides
// the owner: owner rwx, `uid` rwx, group r-x, mask rwx, others r-x.
std::string accessListLetting(uid_t uid) {
  const uint32_t none = 0xffffffff;
  const std::tuple<uint16_t, uint16_t, uint32_t> entries[] = {
      {0x01, 7, none}, {0x02, 7, uint32_t(uid)}, {0x04, 5, none}, {0x10, 7, none}, {0x20, 5, none}};
  std::string out;
  // Appends v's raw bytes in host order.
  auto put = [&](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };  // little-endian here
  // A header word comes before the entries, and each entry is written as tag, permission, id.
  put(uint32_t(2));
  for (auto& [tag, perm, id] : entries) {
    put(tag);
    put(perm);
    put(id);
  }
  return out;
}

// Falls back to a fixed id when the system has no "nobody" entry.
uid_t nobodyUid() {
  struct passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

// Root's files outside the folder under test, which nothing may touch.
struct Outside {
  std::string dir, secret;
  // Mode 0700 is set here so that expectUntouched can tell if anything changed the folder's mode.
  explicit Outside(const TempDir& t) : dir(t.file("outside")), secret(t.file("outside/secret")) {
    writeText(secret, "root's");
    chmod(dir.c_str(), 0700);
  }
  // Checks the contents, the owner of both paths and the folder's mode. Following a link into this
  // folder to change it would show up in one of these checks.
  void expectUntouched(const std::string& why) const {
    EXPECT_EQ(readText(secret), "root's") << why;
    EXPECT_EQ(ownerId(dir), long(geteuid())) << why;
    EXPECT_EQ(ownerId(secret), long(geteuid())) << why;
    EXPECT_EQ(modeOf(dir), 0700) << why;
  }
};

// Whatever stands at the folder's name must either be refused, with its own reason, under
// Misplaced::refuse, or be replaced by a fresh, empty, owned folder under Misplaced::remove. In
// both cases the outside folder stays as it was.
TEST(OwnFolders, WhatStandsAtTheNameIsRefusedOrReplacedNeverFollowed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& at, const Outside& out)> plant;
    bool needsRoot;
    const char* refusal;  // the error with Misplaced::refuse
  } cases[] = {
      {"a link to a folder", [](auto& at, auto& out) { symlink(out.dir.c_str(), at.c_str()); }, false,
       "isn't a folder: it is a link"},
      {"a dangling link", [](auto& at, auto&) { symlink("/nonexistent/x", at.c_str()); }, false,
       "isn't a folder: it is a link"},
      {"a file", [](auto& at, auto&) { writeText(at, "x"); }, false, "isn't a folder"},
      {"a FIFO", [](auto& at, auto&) { mkfifo(at.c_str(), 0666); }, false, "isn't a folder"},
      {"another account's folder with links in it",
       [](auto& at, auto& out) {
         // The folder is made open to all and holds links to outside. The links are created before
         // the chown, and lchown changes the link itself, not its target.
         mkdir(at.c_str(), 0777);
         symlink(out.dir.c_str(), (at + "/body").c_str());
         symlink(out.secret.c_str(), (at + "/file").c_str());
         (void)!lchown((at + "/body").c_str(), 54321, 54321);
         (void)!chown(at.c_str(), 54321, 54321);
       },
       true, "belongs to another account"},
  };
  for (auto& c : cases) {
    // Cases that need root are skipped for a normal user rather than failed.
    if (c.needsRoot && geteuid() != 0) continue;
    // Every case runs under both policies, each time in a fresh temp folder.
    for (Misplaced what : {Misplaced::refuse, Misplaced::remove}) {
      TempDir t;
      Outside out(t);
      std::string at = t.file("tmp/nginx");
      mkdirAll(t.file("tmp"), 0755);
      c.plant(at, out);
      std::string err = ensureOwnFolder(at, 0755, what);
      if (what == Misplaced::refuse) {
        // The error carries both the reason and the path.
        EXPECT_TRUE(contains(err, c.refusal)) << c.name << ": " << err;
        EXPECT_TRUE(contains(err, at)) << c.name << ": the error names the path";
      } else {
        EXPECT_EQ(err, "") << c.name;
        EXPECT_TRUE(isRealFolder(at)) << c.name;
        EXPECT_EQ(ownerId(at), long(geteuid())) << c.name;
        EXPECT_EQ(modeOf(at), 0755) << c.name;
        // The replacement is empty: nothing planted survives in it.
        EXPECT_TRUE(listDir(at).empty()) << c.name;
      }
      out.expectUntouched(c.name);
    }
  }
}

// Group and other write bits are removed, and the sticky bit of 01777 goes too, leaving 0755. A
// mode already tighter than asked, like 0700, is not widened.
TEST(OwnFolders, ModesAreOnlyTightened) {
  TempDir t;
  const std::tuple<const char*, int, int> cases[] = {
      {"an open tmp/ of an earlier version", 01777, 0755},
      {"group-writable", 0775, 0755},
      {"tighter than asked stays", 0700, 0700},
  };
  for (auto& [name, before, after] : cases) {
    std::string dir = t.file(std::to_string(before));
    mkdir(dir.c_str(), 0700);
    chmod(dir.c_str(), mode_t(before));
    EXPECT_EQ(ensureOwnFolder(dir, 0755, Misplaced::refuse), "") << name;
    EXPECT_EQ(modeOf(dir), after) << name;
  }
  std::string made = t.file("made");
  // A mask of 077 would turn a plain mkdir's 0755 into 0700; the check shows the mode is set
  // explicitly. The old mask is restored right after so later tests aren't affected.
  mode_t old = umask(077);
  EXPECT_EQ(ensureOwnFolder(made, 0755, Misplaced::refuse), "");
  umask(old);
  EXPECT_EQ(modeOf(made), 0755) << "a new folder gets its mode whatever the file-creation mask";
}

TEST(OwnFolders, AFolderForAnotherAccountIsMadeOrHandedOverWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  uid_t nobody = nobodyUid();
  TempDir t;
  Outside out(t);
  std::string fresh = t.file("tmp/php");
  mkdirAll(t.file("tmp"), 0755);
  // A folder that doesn't exist yet is created with the given owner and mode.
  ASSERT_EQ(ensureFolderOf(fresh, nobody, nobody, 0700, Misplaced::remove), "");
  EXPECT_EQ(ownerId(fresh), long(nobody));
  EXPECT_EQ(modeOf(fresh), 0700);

  // Root's, from an earlier version: handed over with what it holds, links left as they are.
  std::string old = t.file("tmp/phpmyadmin");
  writeText(old + "/twig/cache.php", "<?php");
  symlink(out.secret.c_str(), (old + "/link").c_str());
  // Root's existing folder changes owner together with what it holds, while outside stays root's.
  ASSERT_EQ(ensureFolderOf(old, nobody, nobody, 0700, Misplaced::remove), "");
  for (auto rel : {"", "/twig", "/twig/cache.php"}) EXPECT_EQ(ownerId(old + rel), long(nobody)) << rel;
  // The link stays root's; neither it nor its target changes owner.
  EXPECT_EQ(ownerId(old + "/link"), 0);
  EXPECT_EQ(modeOf(old), 0700);
  out.expectUntouched("hand-over");

  // The account's own stays as it is, contents and all.
  writeText(fresh + "/sess_1", "data");
  chown((fresh + "/sess_1").c_str(), nobody, nobody);
  // A folder the account already owns is kept with its contents rather than replaced.
  ASSERT_EQ(ensureFolderOf(fresh, nobody, nobody, 0700, Misplaced::remove), "");
  EXPECT_EQ(readText(fresh + "/sess_1"), "data");
}

TEST(OwnFolders, TreeChangesHandsWithoutFollowingLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  uid_t nobody = nobodyUid();
  TempDir d;
  std::string top = d.file("data/mysql");
  writeText(top + "/ibdata1", "rows");
  writeText(top + "/shop/orders.ibd", "orders");
  writeText(d.file("outside/secret"), "root's");
  writeText(d.file("outside/linked"), "root's too");
  ASSERT_EQ(symlink(d.file("outside/secret").c_str(), (top + "/shop/link").c_str()), 0);
  ASSERT_EQ(symlink(d.file("outside").c_str(), (top + "/dirlink").c_str()), 0);
  // A hard link shares its inode with outside/linked, so changing its owner would also change the
  // outside file.
  ASSERT_EQ(link(d.file("outside/linked").c_str(), (top + "/hard").c_str()), 0);
  ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0600), 0);

  // The tree holds links to outside, a hard link and a FIFO beside real folders and files.
  ASSERT_EQ(chownTreeNoFollow(top, nobody, nobody), "");
  for (auto rel : {"", "/ibdata1", "/shop", "/shop/orders.ibd"}) EXPECT_EQ(ownerId(top + rel), long(nobody)) << rel;
  EXPECT_EQ(readText(top + "/shop/orders.ibd"), "orders") << "data kept";
  // The links, the hard link and the FIFO keep root as owner, so nothing outside changes hands
  // through them.
  for (auto rel : {"/shop/link", "/dirlink", "/hard", "/fifo"}) EXPECT_EQ(ownerId(top + rel), 0) << rel;
  for (auto rel : {"outside", "outside/secret", "outside/linked"}) EXPECT_EQ(ownerId(d.file(rel)), 0) << rel;

  // A link in the folder's own place hands nothing over.
  std::string linked = d.file("data/other");
  // A link standing at the top is refused as "isn't a folder", and its target keeps its owner.
  ASSERT_EQ(symlink(d.file("outside").c_str(), linked.c_str()), 0);
  EXPECT_TRUE(contains(chownTreeNoFollow(linked, nobody, nobody), "isn't a folder"));
  EXPECT_EQ(ownerId(d.file("outside/secret")), 0);
}

TEST(OwnFolders, TreesAreRemovedWithoutFollowingLinks) {
  TempDir t;
  Outside out(t);
  std::string top = t.file("tmp/nginx");
  writeText(top + "/a/b/c/deep", "x");
  symlink(out.dir.c_str(), (top + "/a/dirlink").c_str());
  symlink(out.secret.c_str(), (top + "/a/b/filelink").c_str());
  mkfifo((top + "/fifo").c_str(), 0600);
  // Removing the hard link only drops a name; the outside file keeps its contents.
  link(out.secret.c_str(), (top + "/hard").c_str());
  writeText(top + "/locked/inside", "x");
  // For a normal user, entries under a 0500 folder can't be unlinked while that mode stands, yet
  // the removal must still succeed.
  chmod((top + "/locked").c_str(), 0500);  // our own folder that we may not write into
  EXPECT_EQ(removeTreeNoFollow(top), "");
  EXPECT_FALSE(pathExists(top));
  out.expectUntouched("remove");

  // A link at the top itself goes as a link.
  symlink(out.dir.c_str(), top.c_str());
  EXPECT_EQ(removeTreeNoFollow(top), "");
  EXPECT_FALSE(pathExists(top));
  out.expectUntouched("remove a link");
  // A missing path gives an empty report.
  EXPECT_EQ(removeTreeNoFollow(top), "") << "nothing there is nothing to do";
}

// The judge sees each entry's name and lstat data. Entries it rejects are removed, whole trees
// included. Here only regular files are kept, so the folder "drop" and the link go, while the
// link's target stays.
TEST(OwnFolders, EntriesAreKeptOnlyWhenTheJudgeSaysSo) {
  TempDir t;
  Outside out(t);
  std::string dir = t.file("tmp");
  writeText(dir + "/keep.txt", "k");
  writeText(dir + "/drop/inside", "d");
  symlink(out.dir.c_str(), (dir + "/link").c_str());
  std::vector<std::string> judged;
  EXPECT_EQ(removeEntriesExcept(dir,
                                [&](const std::string& name, const struct stat& st) {
                                  judged.push_back(name);
                                  return S_ISREG(st.st_mode);
                                }),
            "");
  // The order of judging isn't fixed, so the names are sorted first.
  std::sort(judged.begin(), judged.end());
  EXPECT_EQ(judged, (std::vector<std::string>{"drop", "keep.txt", "link"})) << "lstat is what the judge sees";
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"keep.txt"});
  out.expectUntouched("sweep");
}

// Every entry below `top`, relative to it, links not followed.
std::vector<std::string> treeOf(const std::string& top) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads make a missing top give an empty list instead of throwing. The
  // iterator doesn't descend through links to folders by default, and substr strips the "top/"
  // prefix.
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec); !ec && it != decltype(it)(); it.increment(ec))
    out.push_back(it->path().string().substr(top.size() + 1));
  std::sort(out.begin(), out.end());
  return out;
}

// Makes the folder `path` for `owner`, with `mode`; parents it makes are root's.
std::string folderOf(const std::string& path, uid_t owner, mode_t mode) {
  // Any parents mkdirAll makes belong to the running account; only the last folder gets the owner
  // and mode.
  mkdirAll(path);
  (void)!chown(path.c_str(), owner, owner);
  chmod(path.c_str(), mode);
  return path;
}

std::string fileOf(const std::string& path, uid_t owner) {
  writeText(path, "x");
  (void)!chown(path.c_str(), owner, owner);
  return path;
}

// Under root a removal never empties a folder with more rights than the
// account that may have put it there: one of another account's goes with
// that account's rights alone, so what it couldn't delete itself (root's
// files, moved in by it) stays, and the report names it; one that others
// may write, in a folder they may write, stays whole.
TEST(OwnFolders, ARootPanelRemovesOtherAccountsTreesWithTheirRights) {
  // Besides root, the test needs an id with no account behind it, so it is skipped if that id is
  // known here.
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  uid_t nobody = nobodyUid();
  const uid_t unknown = 54321;
  if (getpwuid(unknown)) GTEST_SKIP() << "uid " << unknown << " is known here";
  struct Case {
    const char* name;
    std::function<void(const std::string& top, const Outside& out)> plant;
    std::vector<std::string> stays;  // below the top, which stays with them
    std::vector<std::string> named;  // in what the removal reports
  } cases[] = {
      {"root's tree holding another account's folder",
       [&](auto& top, auto&) {
         // Another account's subtree inside root's tree goes entirely, with nothing reported.
         folderOf(top + "/theirs", nobody, 0755);
         folderOf(top + "/theirs/deep", nobody, 0700);
         fileOf(top + "/theirs/deep/file", nobody);
       },
       {}, {}},
      {"another account's folder holding root's, moved in by it",
       [&](auto& top, auto& out) {
         (void)!chown(top.c_str(), nobody, nobody);
         folderOf(top + "/own", nobody, 0755);
         folderOf(top + "/own/deep", nobody, 0755);
         fileOf(top + "/own/deep/file", nobody);
         // Root's folder that any account may move, where only root may delete root's entries.
         writeText(top + "/moved/sub/file", "root's");
         writeText(top + "/moved/file", "root's");
         // With 01777 any account may rename "moved", but only root may delete root's entries
         // inside it.
         chmod((top + "/moved").c_str(), 01777);
         // The account's own link to root's secret is removed without its target being touched.
         symlink(out.secret.c_str(), (top + "/link").c_str());
         (void)!lchown((top + "/link").c_str(), nobody, nobody);
       },
       {"moved", "moved/file", "moved/sub", "moved/sub/file"}, {"/moved/file", "/moved/sub/file"}},
      {"the folder of an account the system doesn't know",
       [&](auto& top, auto&) {
         (void)!chown(top.c_str(), unknown, unknown);
         // A folder whose owner the system doesn't know is still removed whole.
         folderOf(top + "/deep", unknown, 0700);
         fileOf(top + "/deep/file", unknown);
       },
       {}, {}},
      {"root's folder shared with another account's group, holding what that account moved in",
       [&](auto& top, auto&) {
         // Root's folder, writable by nobody's group with setgid, counts as changeable by others.
         // The entries nobody owns in it go, while the open "moved" folder of root's is left with
         // its contents and reported.
         std::string shared = folderOf(top + "/shared", 0, 0755);
         (void)!chown(shared.c_str(), 0, nobody);
         chmod(shared.c_str(), 02770);
         fileOf(shared + "/message.eml", nobody);
         folderOf(shared + "/theirs", nobody, 0755);
         fileOf(shared + "/theirs/file", nobody);
         writeText(shared + "/moved/sub/file", "root's");
         writeText(shared + "/moved/file", "root's");
         chmod((shared + "/moved").c_str(), 01777);
       },
       {"shared", "shared/moved", "shared/moved/file", "shared/moved/sub", "shared/moved/sub/file"},
       {"/shared/moved can be changed by other accounts; left in place"}},
  };
  for (auto& c : cases) {
    TempDir t;
    Outside out(t);
    // The top is root's, with mode 0755, under a root-owned tmp.
    std::string top = folderOf(t.file("tmp/newsite-x"), 0, 0755);
    c.plant(top, out);
    std::string left = removeTreeNoFollow(top);
    // The tree left behind must match exactly, and the top survives only when something below it
    // does.
    EXPECT_EQ(treeOf(top), c.stays) << c.name;
    EXPECT_EQ(pathExists(top), !c.stays.empty()) << c.name;
    // Everything left behind is still root's.
    for (auto& rel : c.stays) EXPECT_EQ(ownerId(top + "/" + rel), 0) << c.name << ": " << rel << " is still root's";
    for (auto& rel : c.named) EXPECT_TRUE(contains(left, top + rel)) << c.name << ": " << left;
    // Nothing named means an empty report.
    if (c.named.empty()) {
      EXPECT_EQ(left, "") << c.name;
    }
    out.expectUntouched(c.name);
  }
}

// A removal keeps to the file system it starts on, whoever empties the folder.
TEST(OwnFolders, RemovalLeavesAMountPointInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir t;
  std::string top = t.file("tree");
  std::string ours = folderOf(top + "/mnt", 0, 0755);
  folderOf(top + "/theirs", nobodyUid(), 0755);
  std::string theirs = folderOf(top + "/theirs/mnt", nobodyUid(), 0755);
  std::vector<std::string> mounted;
  for (auto& at : {ours, theirs}) {
    // One tmpfs goes into root's folder and one into nobody's; the loop stops at the first mount
    // that fails.
    if (mount("wendlor-test", at.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0) break;
    mounted.push_back(at);
    writeText(at + "/kept", "on its own file system");
  }
  // Whatever did mount is detached before skipping, so no mount outlives the temp folder.
  if (mounted.size() < 2) {
    for (auto& at : mounted) umount2(at.c_str(), MNT_DETACH);
    GTEST_SKIP() << "no tmpfs could be mounted";
  }
  writeText(top + "/gone", "x");
  // Each mount point is reported and keeps its contents, while the plain file outside the mounts
  // is removed.
  std::string left = removeTreeNoFollow(top);
  for (auto& at : mounted) {
    EXPECT_EQ(readText(at + "/kept"), "on its own file system") << at;
    EXPECT_TRUE(contains(left, at)) << left;
    umount2(at.c_str(), MNT_DETACH);
  }
  // The report for root's own mount point has this exact wording.
  EXPECT_TRUE(contains(left, ours + " is on another file system; left in place")) << left;
  EXPECT_FALSE(pathExists(top + "/gone"));
}

}  // namespace

namespace {

// makeRootOnlyPath follows each step of a path, links included. It returns "" when no step can be
// changed by an account other than root. Otherwise it returns the step at fault and the reason,
// and makes nothing past it.
TEST(OwnFolders, ARootPanelsFolderMayBeChangedByRootAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "only a root panel asks";
  TempDir t;
  // Opens the temp folder to 0755, so its own mode doesn't make every case fail.
  chmod(t.path.c_str(), 0755);
  uid_t nobody = nobodyUid();
  auto folder = [&](const std::string& rel, mode_t mode, uid_t owner) {
    std::string p = t.file(rel);
    mkdirAll(p);
    // The owner is set as given, while the group is always root's.
    chmod(p.c_str(), mode);
    (void)!chown(p.c_str(), owner, 0);
    return p;
  };
  // A link at `rel` to `target`, owned by `owner` itself.
  auto link = [&](const std::string& rel, const std::string& target, uid_t owner) {
    std::string p = t.file(rel);
    symlink(target.c_str(), p.c_str());
    (void)!lchown(p.c_str(), owner, 0);
    return p;
  };
  // A sticky folder open to all may hold a path of root's, but a path may not end at one.
  std::string shared = folder("shared", 01777, 0);  // like /tmp
  std::string theirs = folder("theirs", 0755, nobody);
  std::string vault = folder("vault", 0700, 0);  // root's alone, where a link may lead
  // Each case gives its name, the path asked for, and the expected report, or "" when the path is
  // accepted.
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"root's own", folder("own", 0755, 0), ""},
      {"root's, in a sticky folder", folder("shared/mine", 0700, 0), ""},
      {"open to all", folder("open", 0777, 0), t.file("open") + " can be changed by other accounts"},
      {"sticky but open itself", folder("sticky", 01777, 0), t.file("sticky") + " can be changed by other accounts"},
      {"another account's", folder("nobodys", 0755, nobody), t.file("nobodys") + " belongs to nobody"},
      {"root's group, but an access list lets another account write",
       [&] {
         // Mode 0775 with root's group alone is accepted, as the sticky case shows. What makes
         // this one refused is the access list letting nobody write.
         std::string p = folder("listed", 0775, 0), list = accessListLetting(nobody);
         // The list is set through the system attribute that the kernel checks for access.
         EXPECT_EQ(setxattr(p.c_str(), "system.posix_acl_access", list.data(), list.size(), 0), 0);
         return p;
       }(),
       t.file("listed") + " can be changed by other accounts"},
      {"inside another account's", theirs + "/Wendlor", theirs + " belongs to nobody"},
      {"root's link to another account's", link("link", theirs, 0), theirs + " belongs to nobody"},
      {"root's link to root's", link("own-link", vault, 0), ""},
      {"root's link, relative, in a sticky folder", link("shared/rel", "../vault", 0), ""},
      {"root's link to a sticky folder", link("to-shared", "shared", 0), shared + " can be changed by other accounts"},
      {"another account's link to root's, in its own folder", link("theirs/link", vault, nobody) + "/Wendlor",
       theirs + " belongs to nobody"},
      {"another account's link to root's, in a sticky folder", link("shared/theirs", vault, nobody) + "/Wendlor",
       t.file("shared/theirs") + " belongs to nobody"},
      {"another account's link behind root's", link("via", "shared/theirs", 0),
       t.file("shared/theirs") + " belongs to nobody"},
      {"a loop of links", [&] {
         // Two links pointing at each other are reported as too many links, not followed forever.
         link("loop-b", "loop-a", 0);
         return link("loop-a", "loop-b", 0);
       }(),
       t.file("loop-a") + " leads through too many links"},
      {"a file on the way", [&] {
         writeText(t.file("file"), "x");
         return t.file("file") + "/Wendlor";
       }(),
       ""},  // root's own file: the use fails with the system's reason
  };
  // An accepted path has its missing steps created; the checks below show that nothing was made
  // for the refused ones.
  for (auto& [name, path, want] : cases) EXPECT_EQ(makeRootOnlyPath(path), want) << name;
  EXPECT_FALSE(pathExists(theirs + "/Wendlor")) << "nothing is made past a step refused";
  EXPECT_FALSE(pathExists(vault + "/Wendlor")) << "nothing is made through another account's link";
}

// Missing steps are created as root's folders with no group or other write bit, even under a
// sticky parent.
TEST(OwnFolders, ARootPanelsMissingStepsAreMadeRootsOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "only a root panel asks";
  TempDir t;
  chmod(t.path.c_str(), 0755);
  std::string shared = t.file("shared");
  mkdirAll(shared);
  chmod(shared.c_str(), 01777);
  // A dangling link of root's is followed to where it points, and that is made.
  symlink("../elsewhere", t.file("shared/dangling").c_str());
  // The second path passes through the dangling link. "../elsewhere" resolves from the link's own
  // folder, so t/elsewhere and the last part inside it are made.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {shared + "/new/Wendlor", {shared + "/new", shared + "/new/Wendlor"}},
      {shared + "/dangling/Wendlor", {t.file("elsewhere"), t.file("elsewhere/Wendlor")}},
  };
  for (auto& [path, made] : cases) {
    EXPECT_EQ(makeRootOnlyPath(path), "") << path;
    for (auto& dir : made) {
      struct stat st{};
      ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
      EXPECT_EQ(st.st_uid, 0u) << dir;
      // 022 covers the group and other write bits; neither may be set.
      EXPECT_EQ(st.st_mode & 022, 0u) << dir;
    }
  }
}

}  // namespace
