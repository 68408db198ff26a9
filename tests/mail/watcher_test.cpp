/*
 * Checks that the mail watcher logs one "Caught an email" line for each message saved after
 * priming, with the newest first, and that it never logs an id twice. It also checks that
 * watchMail, run on its own thread, picks up a late message and returns after requestQuit. Each
 * test builds an App in a temporary directory and saves messages into its "mail" folder with
 * saveMail.
 */
#include "mail/watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/app.h"
#include "mail/mail.h"
#include "mail/store.h"
#include "tests/test_util.h"

namespace {

// Reads the log from the start every time, so each call returns the whole history of "mail"
// entries as "level message" and its size only grows.
std::vector<std::string> mailLog(const App& a) {
  std::vector<std::string> out;
  for (auto& e : a.logsSince(0))
    if (e.Src == "mail") out.push_back(e.Level + " " + e.Msg);
  return out;
}

TEST(MailWatcher, AnnouncesEachNewMessageOnceNewestFirst) {
  TempDir t;
  auto app = makeTestApp(t.path);
  std::string dir = t.file("mail");
  std::string id;
  ASSERT_EQ(saveMail(dir, "To: old@x\r\nSubject: there before\r\n\r\n", id), "");
  MailWatcher w;
  // Priming marks the message already in the folder as seen, so the pass that follows logs
  // nothing.
  w.prime(*app);
  w.pass(*app);
  EXPECT_TRUE(mailLog(*app).empty());

  std::string first;
  ASSERT_EQ(saveMail(dir, "To: a@x\r\nSubject: first\r\n\r\n", first), "");
  // With no To header the recipient is empty, and the quotes and backslash in the subject come out
  // backslash-escaped inside the quoted subject.
  ASSERT_EQ(saveMail(dir, "Subject: Say \"hi\" \\ now\r\n\r\n", id), "");
  // The encoded-word decodes to "two", CR LF, "lines"; the expected line shows "twolines", so the
  // line break is removed before logging, and a missing subject reads "(no subject)".
  ASSERT_EQ(saveMail(dir, "To: =?utf-8?Q?two=0D=0Alines?= <e@x>\r\n\r\nbody", id), "");
  w.pass(*app);
  // The three messages saved last-to-first appear newest first: the encoded address, then the
  // escaped subject, then "first".
  EXPECT_EQ(mailLog(*app), (std::vector<std::string>{
                               "info Caught an email to twolines <e@x>: \"(no subject)\"",
                               "info Caught an email to : \"Say \\\"hi\\\" \\\\ now\"",
                               "info Caught an email to a@x: \"first\"",
                           }));

  // Seen ids stay seen, also after their file went and came back.
  std::string path = dir + "/" + first + ".eml";
  std::string content = readText(path);
  unlink(path.c_str());
  w.pass(*app);
  writeText(path, content);
  // The restored file carries the same id, so this pass adds nothing and the count stays at the
  // three lines above.
  w.pass(*app);
  EXPECT_EQ(mailLog(*app).size(), 3u);
}

TEST(MailWatcher, RunsUntilThePanelQuits) {
  TempDir t;
  auto app = makeTestApp(t.path);
  std::thread watcher([&] { watchMail(*app); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string id;
  ASSERT_EQ(saveMail(t.file("mail"), "To: late@x\r\nSubject: late\r\n\r\n", id), "");
  // The watcher polls on its own schedule, so the test waits up to 10 seconds, checking every 50
  // ms, rather than a fixed time.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mailLog(*app).empty() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(mailLog(*app), std::vector<std::string>{"info Caught an email to late@x: \"late\""});
  // join returns only if watchMail notices the quit request and ends its loop.
  app->requestQuit();
  watcher.join();
}

}  // namespace
