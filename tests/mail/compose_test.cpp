/*
 * Tests the mail compose path. The path has four parts: splitAddrs turns a To or Cc field into
 * normalised addresses, encoders build header words and quoted-printable text, buildMessage turns
 * a ComposeReq into an envelope sender, a recipient list and MIME data, and mailCompose and
 * relaySend refuse before anything reaches the network. buildMessage keeps Bcc in the envelope
 * only, sends attachments as multipart/mixed under a size cap, and reports the first bad input as
 * a user-facing sentence. The last test also checks relay port defaults and which host names count
 * as local.
 */
#include "mail/compose.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "mail/mail.h"
#include "mail/smtp_client.h"
#include "mail/mime.h"
#include "tests/test_util.h"

namespace {

// The field splits on commas, semicolons and newlines, and it stops at the first bad entry. The
// error quotes that entry with escapes, as with the "Doe, J" case: the comma inside quotes still
// splits there. got is checked only when there is no error. A non-ASCII name becomes a Q-encoded
// word, and an already encoded one is kept. CR, bare words, spaces between addresses and ".." are
// refused. A quoted local part and an IP literal are accepted.
TEST(MailCompose, SplitAddrsTable) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
    const char* err;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"a@x.example", {"<a@x.example>"}, ""},
      {" a@x.example ; B <b@y.example>,\n\"Doe, J\" <j@z.example>", {"<a@x.example>", "\"B\" <b@y.example>"},
       "\"\\\"Doe\" isn't an email address"},
      {"Ann \"Q\" <a@x>", {}, "\"Ann \\\"Q\\\" <a@x>\" isn't an email address"},
      {"\"Ann \\\"Q\\\"\" <a@x.example>", {"\"Ann \\\"Q\\\"\" <a@x.example>"}, ""},
      {"Zoë <z@x.example>", {"=?utf-8?q?Zo=C3=AB?= <z@x.example>"}, ""},
      {"=?utf-8?q?Zo=C3=AB?= <z@x.example>", {"=?utf-8?q?Zo=C3=AB?= <z@x.example>"}, ""},
      {"bob", {}, "\"bob\" isn't an email address"},
      {"a@x b@y", {}, "\"a@x b@y\" isn't an email address"},
      {"a@x\rBcc: c@y", {}, "\"a@x\\rBcc: c@y\" isn't an email address"},
      {"<a..b@x>", {}, "\"<a..b@x>\" isn't an email address"},
      {"\"odd name\"@x.example, c@[127.0.0.1]", {"<\"odd name\"@x.example>", "<c@[127.0.0.1]>"}, ""},
  };
  for (auto& c : cases) {
    std::vector<std::string> got;
    std::string err = splitAddrs(c.in, got);
    EXPECT_EQ(err, c.err) << c.in;
    if (err.empty()) EXPECT_EQ(got, c.want) << c.in;
  }
  // Returns the part inside angle brackets, or the input unchanged when there are none.
  EXPECT_EQ(addrOnly("\"B\" <b@y.example>"), "b@y.example");
  EXPECT_EQ(addrOnly("not one"), "not one");
}

TEST(MailCompose, HeaderWordsAndQuotedPrintable) {
  EXPECT_EQ(encodeHeaderWords("Plain\tASCII \"ok\""), "Plain\tASCII \"ok\"");
  EXPECT_EQ(encodeHeaderWords("a\"b\\c", true), "=?utf-8?q?a=22b=5Cc?=");
  // Long text is cut into words of at most 75 characters, never inside a character.
  std::string long_ = "";
  // 30 é are 60 bytes. As =C3=A9 each one takes 6 characters, so the text must span several
  // encoded words that still decode to the original.
  for (int i = 0; i < 30; i++) long_ += "é";
  std::string enc = encodeHeaderWords(long_);
  std::string decoded;
  ASSERT_TRUE(decodeHeaderWords(enc, decoded));
  EXPECT_EQ(decoded, long_);
  for (auto& w : split(enc, " ")) EXPECT_LE(w.size(), 75u) << w;

  // = becomes =3D. A space before CRLF becomes =20, and a tab at the very end becomes =09, so
  // trailing whitespace survives transport.
  EXPECT_EQ(encodeQuotedPrintable("a = b \r\nend\t"), "a =3D b=20\r\nend=09");
  std::string line(200, 'x');
  std::string qp = encodeQuotedPrintable(line + "\r\n" + "ü");
  // The 200-character line is broken with soft breaks into lines of at most 76 characters, and
  // decoding joins them back.
  for (auto& l : split(qp, "\r\n")) EXPECT_LE(l.size(), 76u);
  std::string back;
  ASSERT_TRUE(decodeQuotedPrintable(qp, back));
  EXPECT_EQ(back, line + "\r\n" + "ü");
}

// The header block of a built message as "Name: value" lines.
std::string headerOf(const std::string& data) { return data.substr(0, data.find("\r\n\r\n") + 2); }

TEST(MailCompose, BuildsTextMessageWithoutBcc) {
  ComposeReq req;
  req.To = "to@x.example";
  req.Bcc = "Hidden <hidden@x.example>";
  req.Subject = "Line\nbreak ünïcode";
  req.Body = "one\r\ntwo\nthree = 3";
  BuiltMail m;
  // The sender comes from the angle brackets of From. Recipients are To then Bcc, as bare
  // addresses. The newline in the subject is removed, as the decoded "Linebreak" shows. The body's
  // lone LF becomes CRLF, and = is encoded.
  ASSERT_EQ(buildMessage(req, "Me <me@x.example>", 1136239445, m), "");
  EXPECT_EQ(m.sender, "me@x.example");
  EXPECT_EQ(m.recipients, (std::vector<std::string>{"to@x.example", "hidden@x.example"}));
  std::string h = headerOf(m.data);
  EXPECT_TRUE(startsWith(h, "From: \"Me\" <me@x.example>\r\nTo: <to@x.example>\r\nSubject: =?utf-8?q?")) << h;
  EXPECT_FALSE(contains(h, "Bcc")) << h;
  EXPECT_FALSE(contains(h, "hidden")) << h;
  EXPECT_TRUE(contains(h, "\r\nMIME-Version: 1.0\r\nX-Mailer: Wendlor Panel (Compose)\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"));
  // The Message-ID ends in @wendlor.localhost, whatever the sender's domain.
  EXPECT_TRUE(contains(h, "@wendlor.localhost>\r\n")) << h;
  MailHeader parsed;
  size_t at = 0;
  ASSERT_TRUE(parseHeader(m.data, parsed, at));
  EXPECT_EQ(decodeHeaderValue(parsed.get("Subject")), "Linebreak ünïcode");
  EXPECT_EQ(m.data.substr(at), "one\r\ntwo\r\nthree =3D 3");

  // Only Bcc: no To header, the address only in the envelope.
  req.To = "";
  req.Subject = "plain";
  // The time value 0 is accepted too; the plain ASCII subject is written without encoding.
  ASSERT_EQ(buildMessage(req, "me@x.example", 0, m), "");
  EXPECT_TRUE(contains(m.data, "\r\nSubject: plain\r\n"));
  EXPECT_FALSE(contains(headerOf(m.data), "To:"));
  EXPECT_FALSE(contains(m.data, "hidden"));
  EXPECT_EQ(m.recipients, std::vector<std::string>{"hidden@x.example"});
}

TEST(MailCompose, BuildRefusals) {
  struct Case {
    const char* from;
    const char* to;
    const char* cc;
    const char* err;
  };
  // From must hold exactly one address. To is required when nothing else is given. Each address in
  // To and Cc is checked with splitAddrs's error text.
  const Case cases[] = {
      {"", "a@x", "", "put one address in From"},
      {"a@x, b@x", "a@x", "", "put one address in From"},
      {"a@x b@x", "a@x", "", "put one address in From"},
      {"me@x", "", "", "add at least one address in To"},
      {"me@x", "word", "", "\"word\" isn't an email address"},
      {"me@x", "ok@x", "bad@", "\"bad@\" isn't an email address"},
  };
  for (auto& c : cases) {
    ComposeReq req;
    req.To = c.to;
    req.Cc = c.cc;
    BuiltMail m;
    EXPECT_EQ(buildMessage(req, c.from, 0, m), c.err) << c.from << " / " << c.to;
  }
}

TEST(MailCompose, AttachmentsAsMultipartWithinTheLimit) {
  ComposeReq req;
  req.To = "a@x.example";
  req.HTML = true;
  req.Body = "<p>hi</p>";
  // The folder part of a path is dropped. An empty entry still becomes a part: octet-stream named
  // ".". A name with a quote and a backslash is sent as an encoded word.
  req.Files = {{"some/folder/report.pdf", "application/pdf", encodeBase64(std::string(100, 'p'))},
               {"", "", ""},
               {"Quote\"back\\slash.txt", "text/plain", encodeBase64("x")}};
  BuiltMail m;
  ASSERT_EQ(buildMessage(req, "me@x.example", 0, m), "");
  MailHeader h;
  size_t at = 0;
  ASSERT_TRUE(parseHeader(m.data, h, at));
  MediaType type = parseMediaType(h.get("Content-Type"));
  EXPECT_EQ(type.type, "multipart/mixed");
  std::string boundary = type.param("boundary");
  EXPECT_EQ(boundary.size(), 60u);
  auto parts = splitMultipart(std::string_view(m.data).substr(at), boundary, 1 << 20);
  // One body part plus three files give four parts; the boundary is 60 characters long.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].header.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(parts[1].header.get("Content-Disposition"), "attachment; filename=\"report.pdf\"");
  EXPECT_EQ(parts[1].header.get("Content-Type"), "application/pdf; name=\"report.pdf\"");
  EXPECT_EQ(parts[2].header.get("Content-Type"), "application/octet-stream; name=\".\"");
  EXPECT_EQ(parts[3].header.get("Content-Disposition"), "attachment; filename=\"=?utf-8?q?Quote=22back=5Cslash=2Etxt?=\"");
  EXPECT_EQ(decodeHeaderValue(parseMediaType(parts[3].header.get("Content-Disposition")).param("filename")),
            "Quote\"back\\slash.txt");
  // Base64 attachment lines stay within 76 characters.
  for (auto& l : split(std::string(parts[1].body), "\r\n")) EXPECT_LE(l.size(), 76u);
  EXPECT_TRUE(endsWith(m.data, "\r\n--" + boundary + "--\r\n"));

  // 24 MiB together pass; one byte more does not. Bad base64 names the file.
  std::string half(12 * 1048576, 'z');
  // 2 × 12 × 1048576 = 25165824 decoded bytes is accepted, and one byte more is refused, so the
  // cap applies to decoded sizes.
  req.Files = {{"a", "", encodeBase64(half)}, {"b", "", encodeBase64(half)}};
  EXPECT_EQ(buildMessage(req, "me@x.example", 0, m), "");
  req.Files[1].Data = encodeBase64(half + "!");
  EXPECT_EQ(buildMessage(req, "me@x.example", 0, m), "the attachments are too big (the limit is 25 MB)");
  req.Files = {{"broken.bin", "", "not base64!"}};
  // Base64 that does not decode is reported with the file's name.
  EXPECT_EQ(buildMessage(req, "me@x.example", 0, m), "couldn't read broken.bin");
}

TEST(MailCompose, RefusedBeforeAnythingIsSent) {
  TempDir t;
  auto app = makeTestApp(t.path, R"({"mailCatcher": false, "relayHost": ""})");
  ComposeReq req;
  req.To = "a@x.example";
  req.Real = true;
  // A real send with no relay host is refused with a prompt to set up outgoing mail. A caught send
  // with the catcher stopped carries mailStatus's error text.
  EXPECT_TRUE(startsWith(mailCompose(*app, req), "set up Outgoing mail in Settings first ("));
  req.Real = false;
  EXPECT_EQ(mailCompose(*app, req), "the mail catcher isn't running: " + mailStatus().value("error", ""));
}

TEST(MailRelay, PortsAndNoPasswordInTheClear) {
  Settings s;
  // With no port set, ssl gives 465, none gives 25, and starttls or an empty value gives 587; an
  // explicit RelayPort wins.
  for (auto [sec, port] : {std::pair{"ssl", 465}, {"none", 25}, {"starttls", 587}, {"", 587}}) {
    s.RelaySecurity = sec;
    EXPECT_EQ(relayPortOf(s), port) << sec;
  }
  s.RelayPort = 2525;
  EXPECT_EQ(relayPortOf(s), 2525);
  // A user with security None: refused before any connection is made (the
  // host doesn't exist, so a connection attempt would fail differently).
  s.RelaySecurity = "none";
  s.RelayHost = "smtp.invalid";
  s.RelayUser = "me";
  EXPECT_EQ(relaySend(s, "a@x", {"b@x"}, "x"),
            "the password for smtp.invalid would travel unencrypted with security None: choose STARTTLS or SSL in "
            "Settings, or leave the user name empty");
  for (auto host : {"localhost", "127.0.0.1", "::1", "LOCALHOST"}) EXPECT_TRUE(relayIsLocal(host)) << host;
  EXPECT_FALSE(relayIsLocal("127.0.0.1.example"));
}

}  // namespace
