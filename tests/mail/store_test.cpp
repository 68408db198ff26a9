#include "mail/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>

#include "core/files.h"
#include "mail/mail.h"
#include "mail/mail_folder.h"
#include "servers/worker_user.h"
#include "tests/test_util.h"

namespace {

// Caught mail is readable by the panel's account alone, and under root by the
// web server's worker group too, whose PHP files messages into the folder.
struct MailLayout {
  int dir, file;
  gid_t group;  // checked under root only
};

MailLayout wantedLayout() {
  if (geteuid() != 0) return {0700, 0600, 0};
  uid_t uid = 0;
  gid_t gid = 0;
  EXPECT_TRUE(workerIds(apacheWorker(), uid, gid));
  return {02770, 0660, gid};
}

gid_t groupOf(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? st.st_gid : gid_t(-1);
}

// What the folder and the files in it are, against the layout, as one line
// each so that a failure shows them all.
void expectLayout(const std::string& dir, const std::vector<std::string>& files, const std::string& label) {
  MailLayout want = wantedLayout();
  EXPECT_EQ(modeOf(dir), want.dir) << label << ": " << dir;
  if (geteuid() == 0) EXPECT_EQ(groupOf(dir), want.group) << label << ": " << dir;
  for (auto& f : files) {
    EXPECT_EQ(modeOf(dir + "/" + f), want.file) << label << ": " << f;
    if (geteuid() == 0) EXPECT_EQ(groupOf(dir + "/" + f), want.group) << label << ": " << f;
  }
}

TEST(MailStore, SavesExactBytesUnderAFreshId) {
  TempDir t;
  mode_t old = umask(022);
  std::string dir = t.file("r/mail");
  const std::string msg = "Subject: crlf\r\n\r\nbody\r\n.\nbare lf\n\x00\xff";
  std::string id;
  ASSERT_EQ(saveMail(dir, std::string(msg.data(), msg.size()), id), "");
  umask(old);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{19}-[0-9a-f]{8}"))) << id;
  EXPECT_EQ(readText(dir + "/" + id + ".eml"), msg);
  expectLayout(dir, {id + ".eml"}, "made by a message");
  EXPECT_EQ(modeOf(t.file("r")), 0755);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{id + ".eml"});  // nothing left beside it
}

// The catcher, the sendmail mode and compose store through saveMail, the read
// state through markRead, and the web servers' start shares the folder with
// the worker: whichever comes first, the folder and its files come out the
// same, whatever the umask, and a folder an earlier version left open to all
// is closed. Its old messages keep their mode: the folder shuts them in.
TEST(MailStore, EveryWriterMakesTheSameFolder) {
  struct Case {
    const char* label;
    bool earlier;  // an open folder with a message of an earlier version is there first
    std::function<void(const std::shared_ptr<App>&, const std::string& dir)> write;
  } cases[] = {
      {"message", false, [](auto&, const std::string& dir) { std::string id; saveMail(dir, "m", id); }},
      {"read state", false, [](auto& app, const std::string&) { markRead(*app, {"1-aa"}); }},
      {"message into an earlier folder", true, [](auto&, const std::string& dir) { std::string id; saveMail(dir, "m", id); }},
      {"read state into an earlier folder", true, [](auto& app, const std::string&) { markRead(*app, {"1-aa"}); }},
  };
  for (auto& c : cases) {
    TempDir t;
    auto app = makeTestApp(t.path);
    std::string dir = t.file("mail");
    if (c.earlier) {
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      writeText(dir + "/1-old.eml", "old");
      chmod((dir + "/1-old.eml").c_str(), 0644);
    }
    mode_t old = umask(022);
    c.write(app, dir);
    umask(old);
    std::vector<std::string> made;
    for (auto& name : listDir(dir))
      if (name != "1-old.eml") made.push_back(name);
    EXPECT_EQ(made.size(), 1u) << c.label;
    expectLayout(dir, made, c.label);
    if (c.earlier) EXPECT_EQ(modeOf(dir + "/1-old.eml"), 0644) << c.label;
  }
  if (geteuid() == 0) {
    TempDir t;
    mode_t old = umask(022);
    shareMailFolder(t.file("mail"), wantedLayout().group);
    umask(old);
    expectLayout(t.file("mail"), {}, "shared for the web servers");
  }
}

// A link in the folder's place (the user's own choice) is written through but
// never changed, nor is a folder of another account: only the files made in
// it are private, since such a folder shares nothing with the worker.
TEST(MailStore, FolderNotOurOwnIsUsedAsItIs) {
  TempDir t;
  std::string elsewhere = t.file("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  chmod(elsewhere.c_str(), 0755);
  ASSERT_EQ(symlink(elsewhere.c_str(), t.file("mail").c_str()), 0);
  std::string id;
  ASSERT_EQ(saveMail(t.file("mail"), "m", id), "");
  EXPECT_EQ(modeOf(elsewhere), 0755);
  EXPECT_EQ(modeOf(elsewhere + "/" + id + ".eml"), 0600);

  if (geteuid() != 0) return;
  uid_t uid = 0;
  gid_t gid = 0;
  ASSERT_TRUE(workerIds(apacheWorker(), uid, gid));
  std::string foreign = t.file("foreign/mail");
  ASSERT_EQ(mkdirAll(foreign), "");
  chmod(foreign.c_str(), 0755);
  ASSERT_EQ(chown(foreign.c_str(), uid, gid), 0);
  ASSERT_EQ(saveMail(foreign, "m", id), "");
  EXPECT_EQ(modeOf(foreign), 0755);
  EXPECT_EQ(modeOf(foreign + "/" + id + ".eml"), 0600);
}

TEST(MailStore, ManyWritersGetOneFileEachInOrder) {
  TempDir t;
  std::string dir = t.file("mail");
  std::vector<std::thread> writers;
  std::vector<std::vector<std::string>> ids(4);
  for (int w = 0; w < 4; w++)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; i++) {
        std::string id;
        if (saveMail(dir, "m", id).empty()) ids[w].push_back(id);
      }
    });
  for (auto& th : writers) th.join();
  EXPECT_EQ(listDir(dir).size(), 200u);
  // Within one writer, each later id sorts after the earlier one: newest first is descending order.
  for (auto& one : ids) {
    ASSERT_EQ(one.size(), 50u);
    EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
  }
}

TEST(MailStore, FailedWriteIsReported) {
  TempDir t;
  writeText(t.file("file"), "x");
  std::string id;
  std::string err = saveMail(t.file("file/mail"), "m", id);
  EXPECT_EQ(err.rfind("open " + t.file("file/mail/"), 0), 0u) << err;  // the folder that failed
  EXPECT_NE(err.find("not a directory"), std::string::npos) << err;
  EXPECT_EQ(id, "");
}

TEST(MailStore, MessagesAreTheRegularEmlFiles) {
  TempDir t;
  std::string dir = t.file("mail");
  writeText(dir + "/123-hand.eml", "x");
  writeText(dir + "/notes.txt", "x");
  writeText(dir + "/.read.json", "{}");
  mkdirAll(dir + "/folder.eml");
  mkfifo((dir + "/fifo.eml").c_str(), 0644);
  symlink((dir + "/123-hand.eml").c_str(), (dir + "/link.eml").c_str());
  symlink("/dev/zero", (dir + "/zero.eml").c_str());
  auto ids = mailIds(dir);
  EXPECT_EQ(ids, std::vector<std::string>{"123-hand"});
  EXPECT_TRUE(mailIds(t.file("missing")).empty());
}

TEST(MailReadState, UnreadableStateMeansNothingRead) {
  for (const char* content : {"", "{}", "null", "not json", "[\"a\"]", "{\"a\":false}", "{\"a\":\"yes\"}",
                              "{\"a\":true} x", "{\"a\":true,\"a\":false}", "[{\"a\":true}]", "{\"\xff\":true}",
                              "{\"a\":true"}) {
    TempDir t;
    auto app = makeTestApp(t.path);
    if (*content) writeText(t.file("mail/.read.json"), content);
    EXPECT_TRUE(readSet(*app).empty()) << content;
    markRead(*app, {"1-aa"});
    EXPECT_EQ(readText(t.file("mail/.read.json")), "{\"1-aa\":true}") << content;
  }
}

// The web server's account may put anything in the read state's place: it
// reads as nothing read, at once, and the next mark replaces it.
TEST(MailReadState, StateThatIsNoFileMeansNothingRead) {
  struct Case {
    const char* label;
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0644); }},
      {"link to /dev/zero", [](const std::string& p) { symlink("/dev/zero", p.c_str()); }},
      {"over the cap", [](const std::string& p) { writeText(p, "{\"a\":true" + std::string(kReadStateBytes, ' ') + "}"); }},
      {"link to a file elsewhere", [](const std::string& p) { symlink((p + "-target").c_str(), p.c_str()); }},
  };
  for (auto& c : cases) {
    TempDir t;
    auto app = makeTestApp(t.path);
    std::string id;
    ASSERT_EQ(saveMail(t.file("mail"), "m", id), "");
    // Read or written through the link, the message would count as read and
    // the file elsewhere would change.
    std::string target = t.file("mail/.read.json-target");
    writeText(target, "{\"" + id + "\":true}");
    c.make(t.file("mail/.read.json"));
    EXPECT_TRUE(readSet(*app).empty()) << c.label;
    EXPECT_EQ(mailUnread(*app), 1) << c.label;
    markRead(*app, {"1-aa"});
    EXPECT_EQ(readSet(*app), std::set<std::string>{"1-aa"}) << c.label;
    EXPECT_EQ(readText(target), "{\"" + id + "\":true}") << c.label;
    EXPECT_EQ(modeOf(t.file("mail/.read.json")), wantedLayout().file) << c.label;
  }
}

// Read as the whole document would be: only the top object's members that
// are true, the last of a repeated id counting.
TEST(MailReadState, MarksAreTheTopObjectsTrueMembers) {
  TempDir t;
  auto app = makeTestApp(t.path);
  writeText(t.file("mail/.read.json"),
            "{\"a\":true,\"b\":{\"c\":true},\"d\":[true],\"e\":true,\"e\":false,\"f\":false,\"f\":true,"
            "\"g\":null,\"h\":1,\"i\\u00e9\":true, \"j\" : true }");
  EXPECT_EQ(readSet(*app), (std::set<std::string>{"a", "f", "i\u00e9", "j"}));

  std::set<std::string> many;
  for (int i = 0; i < 100000; i++) many.insert(std::to_string(1600000000000000000LL + i) + "-0000abcd");
  ASSERT_EQ(saveReadSet(*app, many), "");
  EXPECT_EQ(readSet(*app), many);
}

// A write that fails is told to the caller, and nothing is taken as saved.
TEST(MailReadState, FailedWriteIsReported) {
  TempDir t;
  auto app = makeTestApp(t.path);
  mkdirAll(t.file("mail/.read.json"));
  std::string want = "write " + t.file("mail/.read.json") + ": is a directory";
  EXPECT_EQ(markRead(*app, {"1-aa"}), want);
  EXPECT_EQ(saveReadSet(*app, {"1-aa"}), want);
  EXPECT_TRUE(readSet(*app).empty());
  EXPECT_EQ(markRead(*app, {}), "");  // nothing new: nothing written
}

TEST(MailReadState, WrittenCompactSortedAndWhole) {
  TempDir t;
  auto app = makeTestApp(t.path);
  ASSERT_EQ(saveReadSet(*app, {"b-2", "a-1", "B-0", "\xc3\xa9\"\x01", "\xff"}), "");
  EXPECT_EQ(readText(t.file("mail/.read.json")),
            "{\"B-0\":true,\"a-1\":true,\"b-2\":true,\"\xc3\xa9\\\"\\u0001\":true,\"\xef\xbf\xbd\":true}");
  ASSERT_EQ(saveReadSet(*app, {}), "");
  EXPECT_EQ(readText(t.file("mail/.read.json")), "{}");
  ASSERT_EQ(saveReadSet(*app, {"b-2", "a-1", "B-0"}), "");
  markRead(*app, {"c-3", "a-1"});
  EXPECT_EQ(readSet(*app), (std::set<std::string>{"B-0", "a-1", "b-2", "c-3"}));
  expectLayout(t.file("mail"), {".read.json"}, "read state");
}

TEST(MailReadState, MarksMadeAtTheSameMomentAreAllKept) {
  TempDir t;
  auto app = makeTestApp(t.path);
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; w++)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 25; i++) markRead(*app, {std::to_string(w) + "-" + std::to_string(i)});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(readSet(*app).size(), 200u);
  for (auto& name : listDir(t.file("mail"))) EXPECT_EQ(name, ".read.json");  // no temporary left
}

}  // namespace
