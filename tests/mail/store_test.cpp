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
#include "tests/test_util.h"

namespace {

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
  struct stat st{};
  ASSERT_EQ(stat((dir + "/" + id + ".eml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{id + ".eml"});  // nothing left beside it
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
  for (const char* content : {"", "{}", "null", "not json", "[\"a\"]", "{\"a\":false}", "{\"a\":\"yes\"}"}) {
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
  };
  for (auto& c : cases) {
    TempDir t;
    auto app = makeTestApp(t.path);
    mkdirAll(t.file("mail"));
    c.make(t.file("mail/.read.json"));
    EXPECT_TRUE(readSet(*app).empty()) << c.label;
    markRead(*app, {"1-aa"});
    EXPECT_EQ(readSet(*app), std::set<std::string>{"1-aa"}) << c.label;
  }
}

TEST(MailReadState, WrittenCompactSortedAndWhole) {
  TempDir t;
  auto app = makeTestApp(t.path);
  saveReadSet(*app, {"b-2", "a-1", "B-0"});
  EXPECT_EQ(readText(t.file("mail/.read.json")), "{\"B-0\":true,\"a-1\":true,\"b-2\":true}");
  markRead(*app, {"c-3", "a-1"});
  EXPECT_EQ(readSet(*app), (std::set<std::string>{"B-0", "a-1", "b-2", "c-3"}));
  struct stat st{};
  ASSERT_EQ(stat(t.file("mail/.read.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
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
