/*
 * Drives the message reader end to end. A table of MIME bodies goes straight through parseHeader
 * and walkParts, while the fixture's tests write .eml files into a temporary mail folder and read
 * them back through mailList, mailGet and toJson. Every fixture test pins the time zone to three
 * hours east of UTC, so dates sent with other offsets and file times both come out as fixed local
 * strings. Read state lives in the folder's .read.json, which a successful mailGet writes; several
 * tests check it stays absent when opening fails or the header can't be read.
 */
#include "mail/messages.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <tuple>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "mail/mail.h"
#include "mail/mime.h"
#include "mail/store.h"
#include "tests/test_util.h"

namespace {

using FileRow = std::tuple<std::string, std::string, long long>;  // name, type, size

// One input message and what walkParts must leave in MailFull: the text body, the HTML body, and
// each file as name, type and decoded size.
struct WalkCase {
  const char* name;
  std::string message;
  std::string text, html;
  std::vector<FileRow> files;
};

// The expected rows follow how the walk picks parts. The first text/plain and first text/html
// become the bodies, and later ones, like the forwarded HTML in the mixed case, are dropped. A
// text/plain part named but not marked attachment still counts as the text, and an unnamed inline
// image is not listed. Any other leaf with a name or an attachment disposition becomes a file,
// called "attachment" when it carries no name. A body whose transfer encoding fails to decode is
// kept as sent.
const WalkCase kWalkCases[] = {
    {"no content type is plain UTF-8 text", "Subject: x\r\n\r\nhello \xc3\xa9\r\n", "hello \xc3\xa9\r\n", "", {}},
    {"alternative",
     "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
     "--alt\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
     "caf=E9 soft=\r\nbreak\r\n"
     "--alt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
     "PHA+Y2Fmw6k8L3A+\r\n"
     "--alt--\r\n",
     "café softbreak", "<p>café</p>", {}},
    {"mixed with nested alternative and attachments",
     "Content-Type: multipart/mixed; boundary=mix\n\n"
     "--mix\nContent-Type: multipart/alternative; boundary=alt\n\n"
     "--alt\nContent-Type: text/plain\n\nplain\n--alt\nContent-Type: text/html\n\n<b>html</b>\n--alt--\n"
     "--mix\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"report.pdf\"\n"
     "Content-Transfer-Encoding: base64\n\nJVBERi0x\n"
     "--mix\nContent-Type: application/octet-stream\nContent-Disposition: attachment\n\nraw bytes\n"
     "--mix\nContent-Type: application/pdf; name=inline.pdf\nContent-Disposition: inline\n\nPDF\n"
     "--mix\nContent-Type: image/png\nContent-ID: <logo>\nContent-Disposition: inline\n\nPNG\n"
     "--mix\nContent-Type: text/html\n\n<i>forwarded</i>\n"
     "--mix\nContent-Type: text/plain; name=notes.txt\nContent-Disposition: attachment\n\nnotes\n"
     "--mix--\n",
     "plain", "<b>html</b>",
     {{"report.pdf", "application/pdf", 6},
      {"attachment", "application/octet-stream", 9},
      {"inline.pdf", "application/pdf", 3},
      {"notes.txt", "text/plain", 5}}},
    {"a named text part first is the text",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
     "--b\r\nContent-Type: text/plain; name=readme.txt\r\n\r\nfirst\r\n"
     "--b\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--b--\r\n",
     "first", "", {}},
    {"encoded file names",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
     "--b\r\nContent-Type: image/png; name=\"=?UTF-8?B?w6l0w6kucG5n?=\"\r\n\r\nx\r\n"
     "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename*=UTF-8''%E2%82%AC.txt\r\n\r\nyy\r\n"
     "--b--\r\n",
     "", "", {{"été.png", "image/png", 1}, {"€.txt", "text/plain", 2}}},
    {"a malformed part ends the walk, earlier parts stay",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
     "--b\r\n\r\nkept\r\n--b\r\nthis is not a header\r\n--b\r\nContent-Type: text/html\r\n\r\nlost\r\n--b--\r\n",
     "kept", "", {}},
    {"a part with no delimiter after it is dropped",
     "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n\r\ntext\r\n--b\r\nContent-Type: text/html\r\n\r\ncut",
     "text", "", {}},
    {"base64 with a tab is shown as sent",
     "Content-Transfer-Encoding: base64\r\n\r\naGVs\tbG8=", "aGVs\tbG8=", "", {}},
    {"multipart without a boundary holds nothing",
     "Content-Type: multipart/mixed\r\n\r\n--\r\n\r\nx\r\n----\r\n", "", "", {}},
    {"unparsable content type is read as text", "Content-Type: text/\r\n\r\nodd", "odd", "", {}},
    {"other leaf types are dropped", "Content-Type: application/json\r\n\r\n{}", "", "", {}},
    // A nested multipart ends where the part that holds it ends.
    {"an outer delimiter ends an inner multipart left open",
     "Content-Type: multipart/mixed; boundary=out\r\n\r\n"
     "--out\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n"
     "--in\r\nContent-Type: text/plain\r\n\r\nkept\r\n--in\r\nContent-Type: text/html\r\n\r\n<p>open</p>\r\n"
     "--out\r\nContent-Type: application/pdf; name=a.pdf\r\n\r\nPDF\r\n--out--\r\n",
     "kept", "", {{"a.pdf", "application/pdf", 3}}},
    {"a part that never ends drops what was found inside it",
     "Content-Type: multipart/mixed; boundary=out\r\n\r\n"
     "--out\r\nContent-Type: text/html\r\n\r\n<b>kept</b>\r\n"
     "--out\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n--in\r\n\r\nlost\r\n--in--\r\n",
     "", "<b>kept</b>", {}},
    {"an outer delimiter inside an inner part's header",
     "Content-Type: multipart/mixed; boundary=out\r\n\r\n"
     "--out\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\nContent-Type: text/html\r\n"
     "--out\r\nContent-Type: text/plain\r\n\r\nafter\r\n--out--\r\n",
     "after", "", {}},
    {"a line that delimits two multiparts belongs to the outer one",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
     "--b\r\nContent-Type: multipart/mixed; boundary=\"b--x\"\r\n\r\n"
     "--b--x\r\nContent-Type: text/plain\r\n\r\ninner\r\n--b--x--\r\n",
     "", "", {}},
};

// Each case is parsed as a whole message, then the body from bodyAt on is walked with the flag
// set, so files carry their base64 data. Decoding that data back must give exactly the reported
// Size, which ties each file's Data to its Size.
TEST(MailWalk, FixtureTable) {
  for (auto& c : kWalkCases) {
    MailHeader h;
    size_t bodyAt = 0;
    ASSERT_TRUE(parseHeader(c.message, h, bodyAt)) << c.name;
    MailFull m;
    walkParts(h, std::string_view(c.message).substr(bodyAt), m, true);
    EXPECT_EQ(m.Text, c.text) << c.name;
    EXPECT_EQ(m.HTML, c.html) << c.name;
    std::vector<FileRow> files;
    for (auto& f : m.Files) {
      files.emplace_back(f.Name, f.Type, f.Size);
      std::string back;
      EXPECT_TRUE(decodeBase64(f.Data, back)) << c.name;
      EXPECT_EQ((long long)back.size(), f.Size) << c.name;
    }
    EXPECT_EQ(files, c.files) << c.name;
  }
}

// `depth` multiparts, each the first part of the one around it, the
// innermost holding a text; the outermost's second part is HTML.
std::string nestedMessage(size_t depth) {
  std::string open, close;
  // Depth counts the outermost multipart too. For depth 3 the loop opens b1 inside b0 and b2
  // inside b1, close becomes "\r\n--b1--" and last is "--b2", giving b0 > b1 > b2 > "innermost".
  // Depth 2 runs the loop once and leaves close empty.
  for (size_t i = 1; i < depth; i++) {
    open += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
            "\r\n\r\n";
    // At step i the closer of b(i-1) is put in front, so closers come out innermost first. Step 1
    // adds none because b0 is closed by the literal at the end, after its HTML part.
    if (i > 1) close = "\r\n--b" + std::to_string(i - 1) + "--" + close;
  }
  std::string last = "--b" + std::to_string(depth - 1);
  return "Content-Type: multipart/mixed; boundary=b0\r\n\r\n" + open + last + "\r\n\r\ninnermost\r\n" + last +
         "--" + close + "\r\n--b0\r\nContent-Type: text/html\r\n\r\n<p>beside</p>\r\n--b0--\r\n";
}

// Multiparts deeper than kMaxPartDepth are not taken apart: one level past the limit the innermost
// text is lost, but the HTML beside it at the top is still found. A depth of 3000 must end the
// same way.
TEST(MailWalk, MultipartsNestedPastTheLimitAreLeftWhole) {
  struct Case {
    size_t depth;
    const char* text;
  };
  // Depth 2 is the shallowest nesting; kMaxPartDepth is the deepest that still reaches the text.
  const Case cases[] = {{2, "innermost"}, {kMaxPartDepth, "innermost"}, {kMaxPartDepth + 1, ""}, {3000, ""}};
  for (auto& c : cases) {
    std::string message = nestedMessage(c.depth);
    MailHeader h;
    size_t bodyAt = 0;
    ASSERT_TRUE(parseHeader(message, h, bodyAt));
    MailFull m;
    walkParts(h, std::string_view(message).substr(bodyAt), m, false);
    EXPECT_EQ(m.Text, c.text) << c.depth;
    EXPECT_EQ(m.HTML, "<p>beside</p>") << c.depth;
    EXPECT_TRUE(m.Files.empty()) << c.depth;
  }
}

// A flat multipart holding a text part followed by kMaxParts + 50 CSV parts. Only the first
// kMaxParts parts are read, giving one text and kMaxParts - 1 files. Because numbering starts at
// 0, the last file is f(kMaxParts - 2).
TEST(MailWalk, PartsPastTheLimitAreNotRead) {
  std::string body = "--b\r\n\r\nfirst\r\n";
  for (size_t i = 0; i < kMaxParts + 50; i++)
    body += "--b\r\nContent-Type: text/csv; name=f" + std::to_string(i) + ".csv\r\n\r\nx\r\n";
  body += "--b--\r\n";
  MailHeader h;
  // A hand-built header with only Content-Type is enough for the walk to split the body.
  h.fields.push_back({"Content-Type", "multipart/mixed; boundary=b"});
  MailFull m;
  walkParts(h, body, m, false);
  EXPECT_EQ(m.Text, "first");
  ASSERT_EQ(m.Files.size(), kMaxParts - 1);
  EXPECT_EQ(m.Files.back().Name, "f" + std::to_string(kMaxParts - 2) + ".csv");
}

// Message dates are shown in the computer's zone; tests fix it at UTC+3.
class MailMessages : public ::testing::Test {
 protected:
  // TZ is saved before it is overwritten, with hadTZ_ telling an unset TZ apart from a set one, so
  // TearDown can restore what was there. XST-3 is a POSIX zone three hours east of UTC, and tzset
  // makes the C time functions see it.
  void SetUp() override {
    const char* tz = getenv("TZ");
    oldTZ_ = tz ? tz : "";
    hadTZ_ = tz != nullptr;
    setenv("TZ", "XST-3", 1);
    tzset();
    app_ = makeTestApp(t_.path);
    dir_ = t_.file("mail");
    mkdirAll(dir_);
  }
  // Restores or removes TZ, then calls tzset again so later tests run in the original zone.
  void TearDown() override {
    if (hadTZ_) setenv("TZ", oldTZ_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Writes a message file under a chosen id, bypassing saveMail, so the test controls id, content
  // and file time. A nonzero mtime sets both access and modification time; 0 leaves the time of
  // writing. Returns the id.
  std::string put(const std::string& id, const std::string& content, std::time_t mtime = 0) {
    std::string path = dir_ + "/" + id + ".eml";
    writeText(path, content);
    if (mtime) {
      timespec ts[2] = {{mtime, 0}, {mtime, 0}};
      utimensat(AT_FDCWD, path.c_str(), ts, 0);
    }
    return id;
  }
  TempDir t_;
  std::shared_ptr<App> app_;
  std::string dir_;
  std::string oldTZ_;
  bool hadTZ_ = false;
};

constexpr std::time_t kMtime = 1700000000;  // 2023-11-14 22:13:20 UTC
// 22:13:20 UTC plus three hours crosses midnight, hence the 15th in local time.
const char* const kMtimeLocal = "2023-11-15 01:13:20";

// Two messages go through saveMail and one is written by hand with no Date. A folder named like a
// message and a file without .eml must not be listed, and only older is marked read.
TEST_F(MailMessages, ListIsNewestFirstWithDecodedHeaders) {
  std::string older, newer;
  ASSERT_EQ(saveMail(dir_, "From: =?utf-8?Q?Ann_=C3=A9?= <a@x>\r\nTo: b@x\r\nSubject: =?UTF-8?B?w6l0w6k=?=\r\n"
                           "Date: Mon, 2 Jan 2006 15:04:05 -0700\r\n\r\nbody",
                     older), "");
  ASSERT_EQ(saveMail(dir_, "X-Wendlor-Envelope-To: c@x\r\nSubject:\r\n\r\n", newer), "");
  put("0000000001-hand", "To: hand@x\n\n", kMtime);
  mkdirAll(dir_ + "/folder.eml");
  writeText(dir_ + "/notes.txt", "Subject: no\n\n");
  markRead(*app_, {older});

  auto list = mailList(*app_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, newer);
  EXPECT_EQ(list[1].ID, older);
  EXPECT_EQ(list[2].ID, "0000000001-hand");

  EXPECT_EQ(list[1].From, "Ann é <a@x>");
  EXPECT_EQ(list[1].To, "b@x");
  EXPECT_EQ(list[1].Subject, "été");
  // -0700 puts 15:04:05 at 22:04:05 UTC; at UTC+3 that is 01:04:05 the next day.
  EXPECT_EQ(list[1].Date, "2006-01-03 01:04:05");
  EXPECT_TRUE(list[1].Read);
  // An empty Subject field is shown as "(no subject)", the same as a missing one.
  EXPECT_EQ(list[0].Subject, "(no subject)");
  EXPECT_FALSE(list[0].Read);
  // Size is the file's byte count, the 40 bytes given to saveMail: 28 for the envelope line with
  // its CRLF, 8 for "Subject:" and 4 for the two line breaks.
  EXPECT_EQ(list[0].Size, 40);
  // The hand-written message has no Date, so its listed date is the file time.
  EXPECT_EQ(list[2].Date, kMtimeLocal);

  Json j = toJson(list);
  // Pins the JSON field names and their order for one summary.
  EXPECT_EQ(j[1].dump(), "{\"id\":\"" + older +
                             "\",\"from\":\"Ann é <a@x>\",\"to\":\"b@x\",\"subject\":\"été\","
                             "\"date\":\"2006-01-03 01:04:05\",\"size\":" +
                             std::to_string(list[1].Size) + ",\"read\":true}");
}

// Each content either lacks a usable Date or has a header that can't be parsed at all. In every
// case the date falls back to the file time set by put and From stays empty; an unparsable header
// also leaves the subject as "(no subject)".
TEST_F(MailMessages, ListFallsBackToTheFileTime) {
  struct Case {
    const char* content;
    const char* subject;
  };
  const Case cases[] = {
      {"Subject: no date\r\n\r\n", "no date"},
      {"Subject: bad date\r\nDate: someday\r\n\r\n", "bad date"},
      {"", "(no subject)"},
      {"not a header at all\r\n", "(no subject)"},
      {" folded first: x\r\n\r\n", "(no subject)"},
  };
  int n = 0;
  for (auto& c : cases) {
    // Ids "1-0", "1-1" and so on keep the cases apart. Earlier files stay in the folder, so the
    // list is searched by id.
    std::string id = put("1-" + std::to_string(n++), c.content, kMtime);
    auto list = mailList(*app_);
    auto it = std::find_if(list.begin(), list.end(), [&](const MailSummary& m) { return m.ID == id; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->Subject, c.subject) << c.content;
    EXPECT_EQ(it->Date, kMtimeLocal) << c.content;
    EXPECT_EQ(it->From, "");
  }
}

// The padding field pushes the header's end past 300000 bytes, beyond the 256 KiB the list reads.
// The list therefore can't read the header and falls back on the subject, while Size still reports
// the whole file.
TEST_F(MailMessages, ListReadsOnlyTheFirst256KiB) {
  std::string big = "Subject: big\r\nX-Pad: " + std::string(300000, 'a') + "\r\n\r\nbody";
  std::string id = put("2-big", big, kMtime);
  auto list = mailList(*app_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Subject, "(no subject)");
  EXPECT_EQ(list[0].Size, (long long)big.size());
  MailFull m;
  ASSERT_EQ(mailGet(*app_, id, false, m), "");  // the viewer reads it whole
  EXPECT_EQ(m.Subject, "big");
}

// Empty ids, ids with path separators or dots, and ids with NUL, line breaks, escape or delete
// bytes are all refused as invalid. This holds even where a file exists at the path, as for
// "../outside".
TEST_F(MailMessages, GetRefusesBadIdsAndMissingFiles) {
  put("a", "Subject: decoy\n\n");
  writeText(t_.file("outside.eml"), "Subject: outside\n\n");
  const std::string bad[] = {"",       "../outside", "a/b",        "a\\b",     "a.b", ".",
                             "..",     "x.",         std::string("a\0b", 3), "a\nb", "a\rb",
                             "a\x1b", "a\x7f"};
  for (auto& id : bad) {
    MailFull m;
    EXPECT_EQ(mailGet(*app_, id, false, m), "invalid message id") << id;
  }
  MailFull m;
  // A well-formed id with no file gives not found, and that failed open creates no read-state
  // file.
  EXPECT_EQ(mailGet(*app_, "123-missing", false, m), "message not found");
  EXPECT_FALSE(fileExists(dir_ + "/.read.json"));
}

TEST_F(MailMessages, GetTakesTheMessageApartAndMarksItRead) {
  const std::string msg =
      "X-Wendlor-Envelope-From: sender@x\r\n"
      "X-Wendlor-Envelope-To: To@X.test, cc@x.test, hidden@x.test, ann@x.test\r\n"
      "Received: from b\r\n"
      "From: Sender <sender@x>\r\n"
      "To: =?utf-8?Q?Jos=C3=A9?= <to@x.test>, joann@x.test\r\n"
      "Cc: cc@x.test\r\n"
      "Subject: Hello\r\n"
      "Received: from a\r\n"
      "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\n"
      "\r\n"
      "Hi there\r\n";
  std::string id = put("3-full", msg);
  MailFull m;
  ASSERT_EQ(mailGet(*app_, id, false, m), "");
  EXPECT_EQ(m.To, "José <to@x.test>, joann@x.test, cc@x.test");
  EXPECT_EQ(m.Bcc, std::vector<std::string>{"hidden@x.test"});  // "ann@x.test" occurs inside "joann@x.test"
  // +0200 puts 10:52:37 at 08:52:37 UTC, shown at UTC+3 as 11:52:37.
  EXPECT_EQ(m.Date, "2003-07-01 11:52:37");
  EXPECT_EQ(m.Text, "Hi there\r\n");
  EXPECT_EQ(m.Raw, msg);
  EXPECT_TRUE(m.Read);
  // A successful open records the id as read in the folder's read state.
  EXPECT_EQ(readText(dir_ + "/.read.json"), "{\"3-full\":true}");

  std::vector<std::string> names;
  for (auto& h : m.Headers) names.push_back(h.first);
  // Headers come back sorted by name, with both Received fields kept.
  EXPECT_EQ(names, (std::vector<std::string>{"Cc", "Date", "From", "Received", "Received", "Subject", "To",
                                             "X-Wendlor-Envelope-From", "X-Wendlor-Envelope-To"}));
  // Index 6 is To: its value is decoded but, unlike m.To, not joined with Cc.
  EXPECT_EQ(m.Headers[6].second, "José <to@x.test>, joann@x.test");

  Json j = toJson(m);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // JSON keys come in a fixed order. "files" is null when there are no files, each header is a
  // name/value pair, and "size" is the full byte count.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "from", "to", "subject", "date", "size", "read", "bcc", "headers",
                                            "text", "html", "files", "raw"}));
  EXPECT_TRUE(j["files"].is_null());
  EXPECT_EQ(j["headers"][0], Json::array({"Cc", "cc@x.test"}));
  EXPECT_EQ(j["size"], (long long)msg.size());
}

TEST_F(MailMessages, BlindCopiesAreEnvelopeRecipientsNotNamedElsewhere) {
  struct Case {
    const char* headers;
    std::vector<std::string> bcc;
  };
  // Matching ignores case and looks for each recipient inside the To and Cc text. In the last case
  // every entry contained in "xABcx" (bc, C, abc, xab, bcx) is dropped, leaving abcd, d and cxa.
  // Blank entries between commas are skipped.
  const Case cases[] = {
      {"To: a@x\r\nX-Wendlor-Envelope-To: a@x, B@x\r\n", {"B@x"}},
      {"To: a@x\r\nCc: Bee <b@x>\r\nX-Wendlor-Envelope-To: A@X, b@X\r\n", {}},
      {"X-Wendlor-Envelope-To: , a@x ,,\r\n", {"a@x"}},
      {"To: a@x\r\n", {}},
      // Found inside the To text, as a part or a suffix of what is there.
      {"To: xABcx\r\nX-Wendlor-Envelope-To: abcd, bc, C, abc, xab, bcx, d, cxa\r\n", {"abcd", "d", "cxa"}},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string id = put("4-" + std::to_string(n++), std::string(c.headers) + "\r\nbody");
    MailFull m;
    ASSERT_EQ(mailGet(*app_, id, false, m), "");
    EXPECT_EQ(m.Bcc, c.bcc) << c.headers;
    // "bcc" appears in the JSON only when there are blind copies.
    EXPECT_EQ(toJson(m).contains("bcc"), !c.bcc.empty());
  }
}

// A To of 5,000 addresses, an envelope naming them all in another order and
// two that aren't there; the recipients past the first 1,000 are not looked
// for.
TEST_F(MailMessages, BlindCopiesBesideALargeTo) {
  std::vector<std::string> addrs;
  for (int i = 0; i < 5000; i++) addrs.push_back("User" + std::to_string(i) + "@x.test");
  std::string to = join(addrs, ", ");
  std::reverse(addrs.begin(), addrs.end());
  addrs.insert(addrs.begin() + 10, "hidden@x.test");
  addrs.insert(addrs.begin() + 20, "ser1@x.test");  // inside "user1@x.test"
  addrs.push_back("late@x.test");
  std::string id = put("4-large", "X-Wendlor-Envelope-To: " + join(addrs, ",") + "\r\nTo: " + to + "\r\n\r\nbody");
  MailFull m;
  ASSERT_EQ(mailGet(*app_, id, false, m), "");
  EXPECT_EQ(m.Bcc, std::vector<std::string>{"hidden@x.test"});
  EXPECT_EQ(m.To, to);
}

// kMaxHeaderFields + 1000 lines follow Subject. Only the first kMaxHeaderFields fields are kept,
// Subject among them, yet the body is still found past the rest.
TEST_F(MailMessages, ALongHeaderListStillOpens) {
  std::string lines;
  for (size_t i = 0; i < kMaxHeaderFields + 1000; i++) lines += "X-Line: " + std::to_string(i) + "\r\n";
  std::string id = put("8-lines", "Subject: =?utf-8?Q?long_h=C3=A9ader?=\r\n" + lines + "\r\nhello");
  MailFull m;
  ASSERT_EQ(mailGet(*app_, id, false, m), "");
  EXPECT_EQ(m.Subject, "long héader");
  EXPECT_EQ(m.Text, "hello");
  EXPECT_EQ(m.Headers.size(), kMaxHeaderFields);
}

// The mark can't be saved (a folder stands in the read state's place): the
// message opens all the same and says it is unread.
TEST_F(MailMessages, OpenedButUnsavedMarkShowsUnread) {
  // A folder at .read.json makes saving the mark fail; mailGet still returns no error.
  std::string id = put("9-unsaved", "Subject: hi\r\n\r\nbody");
  mkdirAll(dir_ + "/.read.json");
  MailFull m;
  ASSERT_EQ(mailGet(*app_, id, false, m), "");
  EXPECT_EQ(m.Text, "body");
  EXPECT_FALSE(m.Read);
  EXPECT_FALSE(toJson(m)["read"].get<bool>());
}

// The file is exactly 300000 bytes: 17 for the header and blank line plus filler. Raw keeps the
// first 200000 bytes and adds a line break and a three-byte mark, while Size still reports all
// 300000.
TEST_F(MailMessages, RawIsCutAt200000Bytes) {
  std::string msg = "Subject: long\r\n\r\n" + std::string(300000 - 17, 'x');
  ASSERT_EQ(msg.size(), 300000u);
  std::string id = put("5-long", msg);
  MailFull m;
  ASSERT_EQ(mailGet(*app_, id, false, m), "");
  EXPECT_EQ(m.Raw, msg.substr(0, 200000) + "\n\xe2\x80\xa6");
  EXPECT_EQ(m.Size, 300000);
}

TEST_F(MailMessages, AttachmentContentOnlyWhenAsked) {
  std::string id = put("6-att",
                       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nsee file\r\n"
                       "--b\r\nContent-Type: application/zip; name=a.zip\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                       "UEsDBA==\r\n--b--\r\n");
  MailFull without, with;
  ASSERT_EQ(mailGet(*app_, id, false, without), "");
  ASSERT_EQ(mailGet(*app_, id, true, with), "");
  Json a = toJson(without), b = toJson(with);
  ASSERT_EQ(a["files"].size(), 1u);
  // Without data a file has only name, type and size; 4 is the decoded length of the 8 base64
  // characters, two of which are padding.
  EXPECT_EQ(a["files"][0].dump(), "{\"name\":\"a.zip\",\"type\":\"application/zip\",\"size\":4}");
  EXPECT_EQ(b["files"][0]["data"], "UEsDBA==");
  EXPECT_EQ(a["text"], "see file");
}

// An empty file and one whose first line isn't a field both open with the whole content as Text.
// Nothing else is filled in, and no read mark is written.
TEST_F(MailMessages, UnreadableHeaderOpensAsTextAndStaysUnread) {
  for (std::string content : {std::string(""), std::string("no header here\r\n\r\nbody")}) {
    std::string id = put("7-bad", content, kMtime);
    MailFull m;
    ASSERT_EQ(mailGet(*app_, id, false, m), "");
    EXPECT_EQ(m.Text, content);
    EXPECT_FALSE(m.Read);
    Json j = toJson(m);
    EXPECT_TRUE(j["headers"].is_null());
    EXPECT_TRUE(j["files"].is_null());
    EXPECT_EQ(j["date"], "");
    EXPECT_EQ(j["raw"], "");
    EXPECT_EQ(j["subject"], "");
    EXPECT_FALSE(fileExists(dir_ + "/.read.json"));
  }
}

}  // namespace
