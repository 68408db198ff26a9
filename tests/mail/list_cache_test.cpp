#include "mail/list_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "mail/mail.h"
#include "mail/messages.h"
#include "mail/store.h"
#include "mail/watcher.h"
#include "tests/test_util.h"

namespace {

std::vector<std::string> subjects(const std::vector<MailSummary>& list) {
  std::vector<std::string> out;
  for (auto& m : list) out.push_back(m.Subject + (m.Read ? " (read)" : ""));
  return out;
}

// Stamps are trusted only once they are a little in the past: wait that long,
// so that the next poll is served from memory.
void letStampsSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

TEST(MailListCache, PollsReadOnlyNewOrChangedFilesAndNoticeHandEdits) {
  TempDir t;
  auto app = makeTestApp(t.path);
  std::string dir = t.file("mail");
  std::string a, b, c;
  ASSERT_EQ(saveMail(dir, "Subject: alpha\r\n\r\n", a), "");
  ASSERT_EQ(saveMail(dir, "Subject: bravo\r\n\r\n", b), "");
  ASSERT_EQ(saveMail(dir, "Subject: charlie\r\n\r\n", c), "");
  EXPECT_EQ(subjects(mailList(*app)), (std::vector<std::string>{"charlie", "bravo", "alpha"}));
  EXPECT_EQ(mailUnread(*app), 3);
  letStampsSettle();

  // Settled and unchanged: the next polls read no message file at all.
  mailList(*app);
  long long before = mailFilesSummarized();
  EXPECT_EQ(subjects(mailList(*app)), (std::vector<std::string>{"charlie", "bravo", "alpha"}));
  EXPECT_EQ(mailUnread(*app), 3);
  EXPECT_EQ(mailFilesSummarized(), before);

  // Behind the panel's back: one edited in place with the same size and its
  // old modification time, one deleted, one added, one marked read by hand.
  struct stat st{};
  ASSERT_EQ(stat((dir + "/" + b + ".eml").c_str(), &st), 0);
  writeText(dir + "/" + b + ".eml", "Subject: BRAVO\r\n\r\n");
  timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(AT_FDCWD, (dir + "/" + b + ".eml").c_str(), times, 0);
  unlink((dir + "/" + a + ".eml").c_str());
  writeText(dir + "/9999999999999999999-hand.eml", "Subject: by hand\n\n");
  writeText(dir + "/.read.json", "{\"" + c + "\":true}");

  before = mailFilesSummarized();
  EXPECT_EQ(subjects(mailList(*app)), (std::vector<std::string>{"by hand", "charlie (read)", "BRAVO"}));
  EXPECT_EQ(mailFilesSummarized() - before, 2);  // the edited one and the new one
  EXPECT_EQ(mailUnread(*app), 2);
  // The route's kept answer says the same as the list.
  EXPECT_EQ(cachedMailListJson(*app), encodeJson(toJson(mailList(*app))));

  // Edits settle too, and a second round of hand edits is still seen.
  letStampsSettle();
  mailList(*app);
  unlink((dir + "/" + c + ".eml").c_str());
  unlink((dir + "/.read.json").c_str());
  EXPECT_EQ(mailUnread(*app), 2);
  EXPECT_EQ(subjects(mailList(*app)), (std::vector<std::string>{"by hand", "BRAVO"}));
  ASSERT_EQ(mkdirAll(dir + "/folder.eml"), "");
  EXPECT_EQ(mailUnread(*app), 2);

  // The folder itself removed: nothing left, no error.
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  EXPECT_TRUE(mailList(*app).empty());
  EXPECT_EQ(mailUnread(*app), 0);
}

// The web server's account can write into the mail folder. What it puts there
// under a message's name that isn't a regular file (a FIFO, whose open would
// wait for a writer for ever, a folder, a link) is no message: left out of the
// list, the unread count and the watcher, never read again on later polls,
// and refused when opened by its id.
TEST(MailListCache, EntriesThatAreNoFilesAreLeftOut) {
  TempDir t;
  auto app = makeTestApp(t.path);
  std::string dir = t.file("mail");
  std::string a, b;
  ASSERT_EQ(saveMail(dir, "Subject: alpha\r\n\r\n", a), "");
  ASSERT_EQ(saveMail(dir, "Subject: bravo\r\n\r\n", b), "");
  MailWatcher w;
  w.prime(*app);
  ASSERT_EQ(mkfifo((dir + "/1999999999999999999-fifo.eml").c_str(), 0644), 0);
  ASSERT_EQ(mkdirAll(dir + "/1999999999999999998-folder.eml"), "");
  ASSERT_EQ(symlink("/dev/zero", (dir + "/1999999999999999997-zero.eml").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/" + a + ".eml").c_str(), (dir + "/1999999999999999996-link.eml").c_str()), 0);
  // Larger than the viewer opens (holes, so it costs no disk).
  writeText(dir + "/1999999999999999995-huge.eml", "Subject: huge\r\n\r\n");
  ASSERT_EQ(truncate((dir + "/1999999999999999995-huge.eml").c_str(), off_t(kMailFileBytes) + 1), 0);
  letStampsSettle();

  EXPECT_EQ(subjects(mailList(*app)), (std::vector<std::string>{"bravo", "alpha"}));
  EXPECT_EQ(cachedMailListJson(*app), encodeJson(toJson(mailList(*app))));
  EXPECT_EQ(mailUnread(*app), 2);
  long long before = mailFilesSummarized();
  mailList(*app);
  cachedMailListJson(*app);
  EXPECT_EQ(mailFilesSummarized(), before) << "an entry that is no message is never opened again";
  w.pass(*app);
  for (auto& e : app->logsSince(0)) EXPECT_NE(e.Src, "mail") << e.Msg;

  for (const char* id : {"1999999999999999999-fifo", "1999999999999999998-folder", "1999999999999999997-zero",
                         "1999999999999999996-link", "1999999999999999995-huge"}) {
    MailFull m;
    EXPECT_EQ(mailGet(*app, id, false, m), "message not found") << id;
  }
  EXPECT_EQ(mailUnread(*app), 2);
}

TEST(MailListCache, WatcherReadsOnlyTheNewMessages) {
  TempDir t;
  auto app = makeTestApp(t.path);
  std::string dir = t.file("mail");
  std::string id;
  for (int i = 0; i < 50; i++) ASSERT_EQ(saveMail(dir, "Subject: old\r\n\r\n", id), "");
  MailWatcher w;
  long long before = mailFilesSummarized();
  w.prime(*app);
  w.pass(*app);
  EXPECT_EQ(mailFilesSummarized(), before);
  ASSERT_EQ(saveMail(dir, "To: x@y\r\nSubject: new\r\n\r\n", id), "");
  w.pass(*app);
  EXPECT_EQ(mailFilesSummarized() - before, 1);
  int caught = 0;
  for (auto& e : app->logsSince(0)) caught += e.Src == "mail";
  EXPECT_EQ(caught, 1);
}

}  // namespace
