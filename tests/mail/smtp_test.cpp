/*
 * Tests the SMTP mail catcher by sending a whole client script over loopback TCP or a socket pair,
 * then comparing the full reply transcript and the messages the catcher stored. The helpers
 * connect, send and read, using poll with timeouts so a silent server fails a test instead of
 * hanging it. NewMail remembers which stored ids it has already returned, so each check sees only
 * the mail from its own conversation. The MailCatcher fixture starts the catcher from settings on
 * a free port and switches it off in TearDown. PairSession runs smtpSession on its own thread with
 * small SmtpLimits, so caps and deadlines can be reached quickly.
 */
#include "mail/smtp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "core/json.h"
#include "mail/mail.h"
#include "mail/store.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;

// Every session's first line; each expected transcript starts with it.
const std::string kGreeting = "220 wendlor-panel ESMTP mail catcher\r\n";
// A multi-line reply: "250-" marks a continuation and the final "250 " line ends it, so the client
// knows when the reply is complete.
const std::string kEhlo =
    "250-wendlor-panel\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 26214400\r\n";
const std::string kCaught = "250 OK: caught by Wendlor Panel\r\n";
const std::string k354 = "354 End data with <CR><LF>.<CR><LF>\r\n";

// Returns -1 when nothing accepts on the port, which the tests use to prove a listener is closed.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may accept only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a SIGPIPE that would kill the test run. On error it stops without
// reporting.
void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Everything the peer sends until it closes (or 10 s pass).
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  // Polling in 200 ms slices lets the deadline be checked while nothing arrives; recv returning 0
  // is the peer's close and ends the read early.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// One reply line (up to CR LF), waiting up to 5 s.
std::string readLine(int fd) {
  std::string out;
  char c;
  auto end = std::chrono::steady_clock::now() + 5s;
  // Reads one byte at a time so that no bytes of the next reply line are consumed.
  while (std::chrono::steady_clock::now() < end && !endsWith(out, "\r\n")) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    if (recv(fd, &c, 1, 0) != 1) break;
    out += c;
  }
  return out;
}

// Sends a whole client script, closes the sending side and returns the transcript.
std::string converse(int port, const std::string& script) {
  int fd = connectTo(port);
  if (fd < 0) return "no connection";
  sendAll(fd, script);
  // Half-closing makes the server see end of input right after the script, which the cases for
  // cut-off messages and unterminated lines depend on.
  shutdown(fd, SHUT_WR);
  std::string out = readToEnd(fd);
  close(fd);
  return out;
}

// Ends every entry with CR LF, e.g. {"250 OK", "221 Bye"} gives "250 OK\r\n221 Bye\r\n".
std::string lines(std::initializer_list<const char*> ls) {
  std::string out;
  for (auto l : ls) out += std::string(l) + "\r\n";
  return out;
}

// The messages stored since the last call, oldest first.
struct NewMail {
  std::string dir;
  std::set<std::string> seen;
  // Sorts the ids so the order is stable. seen.insert(...).second is true only for ids not
  // returned before, so repeated calls yield only the new files.
  std::vector<std::string> take() {
    auto ids = mailIds(dir);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> out;
    for (auto& id : ids)
      if (seen.insert(id).second) out.push_back(readText(dir + "/" + id + ".eml"));
    return out;
  }
};

// One scripted conversation: the exact replies expected after the greeting and the exact bytes of
// each message expected to be stored, in order.
struct ConversationCase {
  const char* name;
  std::string script;
  std::string replies;  // after the greeting
  std::vector<std::string> stored;
};

// The cases run in this order against one catcher. An X-Wendlor-Envelope header appears only for
// the parts of the envelope that were given: "MAIL FROM:<>" with no RCPT stores just "x\r\n". In
// the dot-stuffing case "..two" becomes ".two", "..." becomes "..", and " ." is kept because only
// a leading dot is stuffing.
const ConversationCase kConversations[] = {
    {"ehlo in any case, helo", "ehlo Client.Example\r\nHELO x\r\nQUIT\r\n",
     kEhlo + lines({"250 wendlor-panel", "221 Bye"}), {}},
    {"envelope from MAIL and RCPT, parameters ignored",
     "MAIL FROM:<Alice@Example.COM> SIZE=1000 BODY=8BITMIME\r\nRCPT TO: bob@x.test\r\n"
     "rcpt to:carol@y.test NOTIFY=NEVER\r\nDATA\r\nSubject: hi\r\n\r\nbody\r\n.\r\nQUIT\r\n",
     lines({"250 OK", "250 OK", "250 OK"}) + k354 + kCaught + lines({"221 Bye"}),
     {"X-Wendlor-Envelope-From: Alice@Example.COM\r\nX-Wendlor-Envelope-To: bob@x.test, carol@y.test\r\n"
      "Subject: hi\r\n\r\nbody\r\n"}},
    {"null reverse path, no recipients", "MAIL FROM:<>\r\nDATA\r\nx\r\n.\r\nQUIT\r\n",
     lines({"250 OK"}) + k354 + kCaught + lines({"221 Bye"}), {"x\r\n"}},
    {"DATA right after the greeting", "DATA\r\nSubject: s\r\n\r\nb\r\n.\r\nQUIT\r\n",
     k354 + kCaught + lines({"221 Bye"}), {"Subject: s\r\n\r\nb\r\n"}},
    {"dot stuffing", "DATA\r\n..two\r\n.one\r\n .\r\n...\r\n.\r\nQUIT\r\n", k354 + kCaught + lines({"221 Bye"}),
     {".two\r\n.one\r\n .\r\n..\r\n"}},
    {"bare line feeds kept after the envelope", "RCPT TO:<a@x>\nDATA\nline one\nline two\n.\nQUIT\n",
     lines({"250 OK"}) + k354 + kCaught + lines({"221 Bye"}), {"X-Wendlor-Envelope-To: a@x\r\nline one\nline two\n"}},
    {"each message has its own envelope",
     "MAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\none\r\n.\r\n"
     "RCPT TO:<c@x>\r\nDATA\r\ntwo\r\n.\r\n"
     "MAIL FROM:<d@x>\r\nRCPT TO:<e@x>\r\nRSET\r\nDATA\r\nthree\r\n.\r\n"
     "MAIL FROM:<f@x>\r\nRCPT TO:<g@x>\r\nMAIL FROM:<h@x>\r\nDATA\r\nfour\r\n.\r\nQUIT\r\n",
     lines({"250 OK", "250 OK"}) + k354 + kCaught + lines({"250 OK"}) + k354 + kCaught +
         lines({"250 OK", "250 OK", "250 OK"}) + k354 + kCaught + lines({"250 OK", "250 OK", "250 OK"}) + k354 +
         kCaught + lines({"221 Bye"}),
     {"X-Wendlor-Envelope-From: a@x\r\nX-Wendlor-Envelope-To: b@x\r\none\r\n", "X-Wendlor-Envelope-To: c@x\r\ntwo\r\n",
      "three\r\n", "X-Wendlor-Envelope-From: h@x\r\nfour\r\n"}},
    {"any credentials are accepted",
     "AUTH PLAIN\r\nAGEAYg==\r\nAUTH PLAIN AGEAYg==\r\nAUTH LOGIN\r\ndXNlcg==\r\ncGFzcw==\r\n"
     "auth login dXNlcg==\r\ncGFzcw==\r\nAUTH CRAM-MD5\r\nx\r\nQUIT\r\n",
     lines({"334 ", "235 2.7.0 Accepted", "235 2.7.0 Accepted", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6",
            "235 2.7.0 Accepted", "334 UGFzc3dvcmQ6", "235 2.7.0 Accepted", "334 ", "235 2.7.0 Accepted", "221 Bye"}),
     {}},
    {"other commands",
     "STARTTLS\r\nNOOP\r\nNOOP x\r\nMAIL\r\nRCPT TO bob\r\nVRFY a\r\nHELP\r\n\r\nRCPT TO:\r\nRCPT TO:   \r\n"
     "DATA\r\nafter\r\n.\r\nQUIT\r\n",
     lines({"454 TLS not available on the local mail catcher", "250 OK", "502 Command not implemented", "250 OK",
            "250 OK", "502 Command not implemented", "502 Command not implemented", "502 Command not implemented",
            "501 Syntax: RCPT TO:<address>", "501 Syntax: RCPT TO:<address>"}) +
         k354 + kCaught + lines({"221 Bye"}),
     {"after\r\n"}},
    {"CR and LF never reach the envelope", "MAIL FROM:<a\rb@x>\r\nRCPT TO:<c\rd@x>\r\nDATA\r\nm\r\n.\r\nQUIT\r\n",
     lines({"250 OK", "250 OK"}) + k354 + kCaught + lines({"221 Bye"}),
     {"X-Wendlor-Envelope-From: ab@x\r\nX-Wendlor-Envelope-To: cd@x\r\nm\r\n"}},
    {"a declared size over the limit is refused at MAIL",
     "MAIL FROM:<a@x> SIZE=99999999999999\r\nMAIL FROM:<a@x> SIZE=999999999999999999999999\r\n"
     "MAIL FROM:<b@x> size=26214400\r\nDATA\r\nm\r\n.\r\nQUIT\r\n",
     lines({"552 Message exceeds the maximum size of 26214400 bytes",
            "552 Message exceeds the maximum size of 26214400 bytes", "250 OK"}) +
         k354 + kCaught + lines({"221 Bye"}),
     {"X-Wendlor-Envelope-From: b@x\r\nm\r\n"}},
    {"a command line of 1000 bytes is read, a longer one ends the session",
     "NOOP " + std::string(993, 'x') + "\r\nNOOP " + std::string(994, 'x') + "\r\nQUIT\r\n",
     lines({"502 Command not implemented", "500 Line too long"}), {}},
    {"an endless command line", "MAIL FROM:<" + std::string(100000, 'a'), lines({"500 Line too long"}), {}},
    {"long lines inside DATA are kept", "DATA\r\n" + std::string(100000, 'l') + "\r\n.\r\nQUIT\r\n",
     k354 + kCaught + lines({"221 Bye"}), {std::string(100000, 'l') + "\r\n"}},
    {"a browser's POST is closed at once",
     "POST / HTTP/1.1\r\nHost: 127.0.0.1:1025\r\nContent-Type: text/plain\r\n\r\n"
     "MAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\nSubject: from a web page\r\n\r\nx\r\n.\r\nQUIT\r\n",
     "", {}},
    {"a header line before MAIL is closed at once", "EHLO x\r\nContent-Type: text/plain\r\nDATA\r\nx\r\n.\r\n",
     kEhlo, {}},
    {"header-like text after MAIL is an unknown command",
     "MAIL FROM:<a@x>\r\nX-Thing: y\r\nQUIT\r\n", lines({"250 OK", "502 Command not implemented", "221 Bye"}), {}},
    {"a message cut off by the client is dropped", "DATA\r\nSubject: never ends\r\n", k354, {}},
    {"a last line without LF is dropped", "NOOP\r\nNOOP", lines({"250 OK"}), {}},
};

class MailCatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freeTestPort();
    // These settings turn the catcher on at the port picked for this test.
    app_ = makeTestApp(t_.path, "{\"mailCatcher\": true, \"smtpPort\": " + std::to_string(port_) + "}");
    mail_.dir = t_.file("mail");
  }
  // Switches the catcher off so its listener does not outlive the test and hold the port.
  void TearDown() override { setCatcher(false, port_); }
  // Saves the settings first, then calls startMailCatcher, which is then checked to follow the new
  // on/off state and port.
  void setCatcher(bool on, int port) {
    Settings s = app_->S();
    s.MailCatcher = on;
    s.SMTPPort = port;
    app_->saveSettings(s);
    startMailCatcher(*app_);
  }
  // Keeps only entries whose source is "mail", so the tests can check exactly what the catcher
  // logged.
  std::vector<LogEntry> mailLogs() {
    std::vector<LogEntry> out;
    for (auto& e : app_->logsSince(0))
      if (e.Src == "mail") out.push_back(e);
    return out;
  }
  TempDir t_;
  int port_ = 0;
  std::shared_ptr<App> app_;
  NewMail mail_;
};

TEST_F(MailCatcher, ConversationTable) {
  // A single catcher serves every case; take() after each case claims that case's messages so none
  // leak into the next comparison.
  startMailCatcher(*app_);
  for (auto& c : kConversations) {
    EXPECT_EQ(converse(port_, c.script), kGreeting + c.replies) << c.name;
    EXPECT_EQ(mail_.take(), c.stored) << c.name;
  }
  // Fixes the byte length of the EHLO reply constant.
  EXPECT_EQ(kEhlo.size(), 88u);
}

TEST_F(MailCatcher, SessionsAtOnceAreCapped) {
  startMailCatcher(*app_);
  std::vector<int> open;
  // Each connection must receive its greeting before the next one is opened, so all
  // kMaxSmtpSessions places are really taken.
  for (int i = 0; i < kMaxSmtpSessions; i++) {
    open.push_back(connectTo(port_));
    ASSERT_EQ(readLine(open.back()), kGreeting) << i;
  }
  int extra = connectTo(port_);
  EXPECT_EQ(readToEnd(extra), "421 Too many connections to the mail catcher, try again later\r\n");
  close(extra);
  sendAll(open[0], "QUIT\r\n");
  EXPECT_EQ(readToEnd(open[0]), "221 Bye\r\n");
  close(open[0]);
  // The freed place goes to the next client, once its session thread is gone.
  std::string got;
  // Retries for about a second (50 tries at 20 ms), because the place is freed only when the
  // closed session's thread ends.
  for (int tries = 0; tries < 50 && got != kGreeting; tries++) {
    std::this_thread::sleep_for(20ms);
    int fd = connectTo(port_);
    got = readLine(fd);
    close(fd);
  }
  EXPECT_EQ(got, kGreeting);
  for (size_t i = 1; i < open.size(); i++) close(open[i]);
}

// 501 RCPT commands are each answered 250 OK, but the envelope header is expected to list only
// r1@x through r500@x, joined by ", ".
TEST_F(MailCatcher, RecordsAtMost500RecipientsPerTransaction) {
  startMailCatcher(*app_);
  std::string script, replies, envelope;
  for (int i = 1; i <= 501; i++) {
    script += "RCPT TO:<r" + std::to_string(i) + "@x>\r\n";
    replies += "250 OK\r\n";
    if (i <= 500) envelope += (i > 1 ? ", r" : "r") + std::to_string(i) + "@x";
  }
  script += "DATA\r\nm\r\n.\r\nQUIT\r\n";
  EXPECT_EQ(converse(port_, script), kGreeting + replies + k354 + kCaught + "221 Bye\r\n");
  EXPECT_EQ(mail_.take(), std::vector<std::string>{"X-Wendlor-Envelope-To: " + envelope + "\r\nm\r\n"});
}

TEST_F(MailCatcher, RestartsOnTheSamePortAndSwitchesOff) {
  startMailCatcher(*app_);
  // The status JSON is compared whole, so the key order and an empty error string are part of the
  // expectation.
  EXPECT_EQ(mailStatus().dump(), "{\"on\":true,\"port\":" + std::to_string(port_) + ",\"error\":\"\"}");
  int held = connectTo(port_);
  ASSERT_GE(held, 0);
  EXPECT_EQ(readLine(held), kGreeting);

  startMailCatcher(*app_);  // same settings: the listener is closed and opened again
  EXPECT_EQ(mailStatus()["on"], true);
  EXPECT_EQ(converse(port_, "QUIT\r\n"), kGreeting + "221 Bye\r\n");
  sendAll(held, "NOOP\r\n");  // a session running before the restart goes on
  EXPECT_EQ(readLine(held), "250 OK\r\n");
  close(held);

  // Moving to another port must open the new one and close the old one; switching off then closes
  // the new one too and sets the status error.
  int other = freeTestPort();
  setCatcher(true, other);
  EXPECT_EQ(converse(other, "QUIT\r\n"), kGreeting + "221 Bye\r\n");
  EXPECT_LT(connectTo(port_), 0);

  setCatcher(false, other);
  EXPECT_EQ(mailStatus().dump(), "{\"on\":false,\"port\":" + std::to_string(other) +
                                     ",\"error\":\"The mail catcher is switched off in Settings.\"}");
  EXPECT_LT(connectTo(other), 0);
  // Neither a restart nor a switch-off is expected to write a "mail" log entry.
  EXPECT_TRUE(mailLogs().empty());
}

TEST_F(MailCatcher, PortInUseIsNamedOnceInTheLog) {
  // This process holds the port, so the catcher's error is expected to name this test's own PID as
  // the holder.
  int holder = listenOnLoopback(port_);
  ASSERT_GE(holder, 0);

  startMailCatcher(*app_);
  Json st = mailStatus();
  EXPECT_EQ(st["on"], false);
  EXPECT_EQ(st["port"], port_);
  std::string err = st["error"];
  EXPECT_EQ(err.rfind("Port " + std::to_string(port_) + " is already in use by ", 0), 0u) << err;
  EXPECT_NE(err.find("PID " + std::to_string(getpid())), std::string::npos) << err;
  EXPECT_TRUE(endsWith(err, "). Pick another mail catcher port in Settings.")) << err;
  auto logs = mailLogs();
  // The busy port must be logged exactly once, as a warning whose text equals the status error.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Level, "warn");
  EXPECT_EQ(logs[0].Msg, err);
  close(holder);

  // Port 0 produces a different, invalid-port error message.
  setCatcher(true, 0);
  EXPECT_EQ(mailStatus()["error"],
            "The mail catcher couldn't use port 0 (invalid port). Pick another port in Settings.");
}

// A session on one end of a socket pair, with limits small enough to reach.
struct PairSession {
  int client = -1;
  std::thread server;
  std::string dir;
  // The server end fds[0] goes to smtpSession on its own thread, and the test talks through
  // fds[1].
  PairSession(const std::string& mailDir, SmtpLimits lim) : dir(mailDir) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    client = fds[1];
    server = std::thread([fd = fds[0], mailDir, lim] { smtpSession(fd, mailDir, lim); });
  }
  // join comes before close(client), so each test must let the session end by itself (QUIT, end of
  // input, a cap or the deadline); every test here reads to the end first.
  ~PairSession() {
    if (server.joinable()) server.join();
    close(client);
  }
};

TEST(SmtpSession, DeadlineEndsABusySession) {
  TempDir t;
  SmtpLimits lim;
  // A 300 ms deadline counted from the start of the session, so even a client that keeps sending
  // is cut off.
  lim.deadline = 300ms;
  PairSession s(t.file("mail"), lim);
  sendAll(s.client, "DATA\r\n");
  // Keep the session busy: activity must not move the deadline.
  bool closed = false;
  auto giveUp = std::chrono::steady_clock::now() + 10s;
  // The close is seen either as a failed send or as recv returning 0; after 10 s the loop gives up
  // and the check fails.
  while (!closed && std::chrono::steady_clock::now() < giveUp) {
    if (send(s.client, "more text\r\n", 11, MSG_NOSIGNAL) < 0) closed = true;
    pollfd p{s.client, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buf[256];
      if (recv(s.client, buf, sizeof buf, MSG_DONTWAIT) == 0) closed = true;
    }
  }
  EXPECT_TRUE(closed);
  // The DATA section never ended, so nothing may be stored.
  EXPECT_TRUE(mailIds(t.file("mail")).empty());
}

// The session cap counts what isn't message text; each message is measured
// on its own, without its stuffed dots, as SIZE measures it.
TEST(SmtpSession, SessionCapCountsWhatIsNotAMessage) {
  std::string dots;  // 30 lines of one dot: 90 bytes stored, 120 sent
  for (int i = 0; i < 30; i++) dots += ".\r\n";
  // Doubling each dot gives "..\r\n" lines: 120 bytes sent, which unstuff to 90 stored bytes under
  // the message cap of 100.
  std::string stuffed = replaceAll(dots, ".", "..");
  const std::string k552 = "552 Message exceeds the maximum size of 100 bytes\r\n";
  struct Case {
    const char* name;
    std::string script;
    std::string replies;  // after the greeting
    size_t stored;        // messages, each holding `dots`
  };
  // With a session cap of 60, ten "NOOP\r\n" lines are exactly 60 bytes and are answered, while
  // the eleventh exceeds the cap and ends the session with no reply. Two messages of 90 bytes each
  // still pass, because message text is measured against messageCap instead.
  const Case cases[] = {
      {"messages past the session cap, each within the size",
       "DATA\r\n" + stuffed + ".\r\nDATA\r\n" + stuffed + ".\r\nQUIT\r\n", k354 + kCaught + k354 + kCaught + "221 Bye\r\n",
       2},
      {"commands past the session cap end it without a reply", lines({"NOOP", "NOOP", "NOOP", "NOOP", "NOOP", "NOOP",
                                                                      "NOOP", "NOOP", "NOOP", "NOOP", "NOOP"}),
       lines({"250 OK", "250 OK", "250 OK", "250 OK", "250 OK", "250 OK", "250 OK", "250 OK", "250 OK", "250 OK"}), 0},
      {"what an oversized message brings past its size counts",
       "DATA\r\n" + stuffed + std::string(20, 'x') + "\r\n.\r\nQUIT\r\n", k354 + k552 + "221 Bye\r\n", 0},
      {"and can use up the session cap", "DATA\r\n" + stuffed + stuffed + ".\r\nQUIT\r\n", k354, 0},
  };
  for (auto& c : cases) {
    TempDir t;
    SmtpLimits lim;
    lim.sessionCap = 60;
    lim.messageCap = 100;
    PairSession s(t.file("mail"), lim);
    sendAll(s.client, c.script);
    EXPECT_EQ(readToEnd(s.client), kGreeting + c.replies) << c.name;
    NewMail mail{t.file("mail")};
    EXPECT_EQ(mail.take(), std::vector<std::string>(c.stored, dots)) << c.name;
  }
}

TEST(SmtpSession, MessageOverTheSizeLimitIsRefusedAndNothingFiled) {
  struct Case {
    size_t lines;  // of 30 bytes; the limit is 100
    std::string reply;
  };
  // Three 30-byte lines are 90 bytes, within the limit of 100; four lines are 120 bytes and are
  // refused with 552.
  for (auto c : {Case{3, kCaught}, Case{4, "552 Message exceeds the maximum size of 100 bytes\r\n"}}) {
    TempDir t;
    SmtpLimits lim;
    lim.messageCap = 100;
    PairSession s(t.file("mail"), lim);
    std::string line = std::string(28, 'y') + "\r\n";
    std::string body;
    for (size_t i = 0; i < c.lines; i++) body += line;
    // The cap counts the message as received; the envelope lines are extra.
    sendAll(s.client, "RCPT TO:<a@x>\r\nDATA\r\n.." + body.substr(1) + ".\r\nNOOP\r\nQUIT\r\n");
    EXPECT_EQ(readToEnd(s.client), kGreeting + "250 OK\r\n" + k354 + c.reply + "250 OK\r\n221 Bye\r\n") << c.lines;
    auto names = listDir(t.file("mail"));
    if (c.reply == kCaught) {
      ASSERT_EQ(names.size(), 1u);
      // The envelope header is prepended and is not counted toward the cap.
      EXPECT_EQ(readText(t.file("mail/" + names[0])), "X-Wendlor-Envelope-To: a@x\r\n." + body.substr(1));
    } else {
      // The streamed names[0] is evaluated only when the check fails, that is, when names has at
      // least one entry.
      EXPECT_TRUE(names.empty()) << names[0];  // no message and no temporary file left
    }
  }
}

TEST(SmtpSession, StoreFailureIsReportedAndTheSessionGoesOn) {
  TempDir t;
  writeText(t.file("file"), "x");
  // The mail folder path runs through a regular file, so storing must fail. The expected replies
  // are a 451 for the message, then normal answers to NOOP and QUIT.
  PairSession s(t.file("file/mail"), SmtpLimits{});
  sendAll(s.client, "DATA\r\nm\r\n.\r\nNOOP\r\nQUIT\r\n");
  EXPECT_EQ(readToEnd(s.client), kGreeting + k354 + "451 Could not save message\r\n250 OK\r\n221 Bye\r\n");
}

}  // namespace
