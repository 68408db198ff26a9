/*
 * Table-driven checks of the MIME helpers beneath the mail reader. They cover encoded words in
 * header values, strict base64 and quoted-printable codecs, and the charset reader. They also
 * cover decodeBody, which chains transfer decoding with charset conversion, and media-type parsing
 * with RFC 2231 parameters. The rest test header parsing that finds where the body begins,
 * multipart splitting, and RFC 5322 date parsing. In the codec, header and date tables a failing
 * case checks only the returned flag.
 */
#include "mail/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct WordCase {
  const char* in;
  const char* want;
};

// Decoded words are joined when only blanks separate them. A malformed word, such as unpadded
// base64 or a dangling "=", stays as written without stopping the rest, but a word whose charset
// can't be converted leaves the whole value raw. A language suffix after "*" is ignored, and
// us-ascii turns a byte above 0x7F into U+FFFD.
TEST(MimeWords, DecodesEncodedWordsLikeTheTable) {
  const WordCase cases[] = {
      {"plain text", "plain text"},
      {"=?UTF-8?B?w6lsw6h2ZQ==?=", "élève"},
      {"=?utf-8?q?caf=C3=A9_cr=c3=a8me?=", "café crème"},
      // Single-byte sets map each byte to the same code point, 0x80 and 0xA4 included.
      {"=?windows-1252?Q?caf=E9_=80?=", "café \u0080"},
      {"=?iso-8859-15?Q?=A4?=", "\u00a4"},
      {"=?ISO-8859-1?Q?=E9t=E9?=", "été"},
      {"=?latin1?B?6Q==?=", "é"},
      {"=?us-ascii?Q?a=FFb?=", "a\uFFFDb"},
      {"=?UTF-8*en?Q?hi?=", "hi"},
      // Blanks between two words go; other text between them stays.
      {"=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab"},
      {"=?utf-8?Q?a?=\t =?utf-8?Q?b?= and =?utf-8?Q?c?=", "ab and c"},
      {"Re: =?utf-8?Q?x?= end", "Re: x end"},
      // Malformed words stay as written, the rest is still decoded.
      {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"=?utf-8?B?w6k?=", "=?utf-8?B?w6k?="},
      {"=?utf-8?Q?a=?=", "=?utf-8?Q?a=?="},
      {"=?utf-8?B?w6k?= =?utf-8?B?w6k=?=", "=?utf-8?B?w6k?= é"},
      {"=?utf-8?Q?unterminated", "=?utf-8?Q?unterminated"},
      // A character set that can't be converted leaves the whole value raw.
      {"=?koi8-r?B?8NLJ18XU?=", "=?koi8-r?B?8NLJ18XU?="},
      {"=?utf8?Q?x?=", "=?utf8?Q?x?="},
      {"=?utf-8?Q?ok?= =?x-unknown?Q?b?=", "=?utf-8?Q?ok?= =?x-unknown?Q?b?="},
  };
  for (auto& c : cases) EXPECT_EQ(decodeHeaderValue(c.in), c.want) << c.in;

  std::string out;
  // decodeHeaderWords reports the charset failure through its return value, where
  // decodeHeaderValue returns the input unchanged.
  EXPECT_FALSE(decodeHeaderWords("=?koi8-r?Q?x?=", out));
}

// Every candidate between the two words reaches for the one "?=" at the end
// and fails to decode; the words around them still come out decoded.
TEST(MimeWords, WordsThatFailAmongWordsThatDecode) {
  std::string junk;
  for (int i = 0; i < 20000; i++) junk += i % 2 ? "=?c?B?X" : "=?c?Q?a=";
  EXPECT_EQ(decodeHeaderValue("=?utf-8?Q?caf=C3=A9?= " + junk + " =?utf-8?B?w6k=?="), "café " + junk + " é");
  // With "?=" right after the junk, the last candidate is closed but still fails to decode, so the
  // value stays as written.
  EXPECT_EQ(decodeHeaderValue(junk + "?="), junk + "?=");
}

// want is compared only when ok is true.
struct CodecCase {
  std::string in;
  bool ok;
  std::string want;
};

// Length must be a multiple of four, and padding may appear only as the last one or two
// characters. Any byte outside the standard alphabet fails, a tab or "-" included.
TEST(MimeCodecs, Base64IsStrictAboutAlphabetAndPadding) {
  const CodecCase cases[] = {
      {"QUJD", true, "ABC"},   {"QUI=", true, "AB"},  {"QQ==", true, "A"},  {"", true, ""},
      {"/+8=", true, "\xff\xef"},
      {"QUI", false, ""},      {"QU\tJD", false, ""}, {"QQ=A", false, ""}, {"Q===", false, ""},
      {"QQ==QUJD", false, ""}, {"QU-D", false, ""},
  };
  for (auto& c : cases) {
    std::string out;
    EXPECT_EQ(decodeBase64(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
  // Every encoding must decode back to the same bytes; "ab" shows one pad for a two-byte tail.
  for (std::string s : {"", "a", "ab", "abc", "\x00\xff\x10 binary"}) {
    std::string back;
    ASSERT_TRUE(decodeBase64(encodeBase64(s), back));
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(encodeBase64("ab"), "YWI=");
}

// Escapes take upper- or lower-case hex, and "=" before a line break is a soft break, even with
// blanks between. Blanks at a line's end are dropped, bare LF and 8-bit bytes pass through, and a
// final "=" is dropped. An "=" not followed by two hex digits fails.
TEST(MimeCodecs, QuotedPrintable) {
  const CodecCase cases[] = {
      {"caf=C3=A9", true, "café"},
      {"lower=3d=c3=a9", true, "lower=é"},
      {"soft=\r\nbreak", true, "softbreak"},
      {"soft with blanks=  \r\nbreak", true, "soft with blanksbreak"},
      {"trailing blanks   \r\nnext", true, "trailing blanks\r\nnext"},
      {"bare\nlf\n", true, "bare\nlf\n"},
      {"ends soft=", true, "ends soft"},
      {"8-bit \xe9 kept", true, "8-bit \xe9 kept"},
      {"bad=ZZ", false, ""},
      {"bad=4", false, ""},
      {"bad= x", false, ""},
  };
  for (auto& c : cases) {
    std::string out;
    EXPECT_EQ(decodeQuotedPrintable(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

// UTF-8 and ASCII names pass the bytes through unchanged, and the single-byte Latin sets map each
// byte to the code point of its value. Names match without case, "utf8" without the hyphen is
// refused, and the error names the charset in lower case.
TEST(MimeCodecs, CharsetReaderTable) {
  for (const char* name : {"ascii", "UTF-8", "us-ascii"}) {
    std::string out, err;
    ASSERT_TRUE(charsetReader(name, "caf\xc3\xa9", out, err)) << name;
    EXPECT_EQ(out, "caf\xc3\xa9");
  }
  for (const char* name : {"cp1252", "latin1", "ISO-8859-1", "iso-8859-15", "Windows-1252"}) {
    std::string out, err;
    ASSERT_TRUE(charsetReader(name, "\xe9\x80\xa4", out, err)) << name;
    EXPECT_EQ(out, "é\u0080\u00a4") << name;
  }
  for (const char* name : {"utf8", "KOI8-R", ""}) {
    std::string out, err;
    EXPECT_FALSE(charsetReader(name, "x", out, err));
    std::string lower;
    for (const char* p = name; *p; p++) lower += char(std::tolower(*p));
    EXPECT_EQ(err, "charset " + lower + " not supported");
  }
}

struct BodyCase {
  std::string content, encoding, contentType, want;
};

// The transfer encoding is trimmed and matched without case. Base64 bodies lose spaces and line
// breaks before decoding but keep tabs, so "w6k=\r\nw6k=" becomes "w6k=w6k=" and fails on
// mid-stream padding. Any decode failure or unknown encoding returns the content as sent. The
// charset from contentType is applied afterwards; an unsupported one leaves the bytes as they are.
TEST(MimeCodecs, DecodeBodyUndoesEncodingThenCharset) {
  const BodyCase cases[] = {
      {"w6k=\r\nw6k=", "base64", "", "w6k=\r\nw6k="},  // padding in the middle: not base64
      {"w6nD\r\nqQ==\r\n", " Base64 ", "text/plain", "éé"},
      {"w6 nD qQ==", "base64", "", "éé"},
      {"w6nD\tqQ==", "base64", "", "w6nD\tqQ=="},  // a tab is not removed
      {"w6k", "base64", "", "w6k"},                // padding missing
      {"caf=E9", "quoted-printable", "text/plain; charset=ISO-8859-1", "café"},
      {"caf\xe9", "8bit", "text/plain; charset=\"windows-1252\"", "café"},
      {"caf\xe9", "", "text/plain; charset=koi8-r", "caf\xe9"},
      {"caf\xe9", "", "text/plain; charset=utf8", "caf\xe9"},
      {"bad=ZZ", "quoted-printable", "", "bad=ZZ"},
      {"as is", "x-uuencode", "text/plain", "as is"},
      {"6Q==", "base64", "text/plain; charset=latin1", "é"},
  };
  for (auto& c : cases) EXPECT_EQ(decodeBody(c.content, c.encoding, c.contentType), c.want) << c.content;
}

struct MediaCase {
  std::string in, type;
  std::map<std::string, std::string> params;
};

// Type and parameter names are trimmed and lowercased, and quoted values lose their backslash
// escapes. RFC 2231 forms are merged: filename*= is percent-decoded in its charset, and numbered
// pieces *0, *1 are joined. A bad parameter, a repeated name or an unquoted value holding "="
// drops every parameter but keeps the type. A type lacking either side of "/" gives an empty type.
TEST(MimeMediaType, ParsesTypesAndParameters) {
  const MediaCase cases[] = {
      {"text/plain", "text/plain", {}},
      {" Text/HTML ; Charset=\"UTF-8\"", "text/html", {{"charset", "UTF-8"}}},
      {"text/plain;", "text/plain", {}},
      {"multipart/mixed; boundary=abc ; ", "multipart/mixed", {{"boundary", "abc"}}},
      {"attachment", "attachment", {}},
      {"inline; filename=\"a b.pdf\"", "inline", {{"filename", "a b.pdf"}}},
      {"attachment; filename=\"C:\\dir\\a.txt\"", "attachment", {{"filename", "C:\\dir\\a.txt"}}},
      {"attachment; filename=\"say \\\"hi\\\".txt\"", "attachment", {{"filename", "say \"hi\".txt"}}},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates.pdf", "attachment", {{"filename", "€ rates.pdf"}}},
      {"attachment; filename*=iso-8859-1'fr'caf%E9.txt", "attachment", {{"filename", "café.txt"}}},
      {"attachment; filename*0=\"long \"; filename*1=\"name.txt\"", "attachment", {{"filename", "long name.txt"}}},
      {"attachment; filename*0*=iso-8859-1''caf%E9; filename*1=.txt", "attachment", {{"filename", "café.txt"}}},
      // Malformed parameters: the type stays, no parameters.
      {"text/plain; charset", "text/plain", {}},
      {"text/plain; charset=", "text/plain", {}},
      {"text/plain; a=1; a=2", "text/plain", {}},
      {"text/plain; name=\"open", "text/plain", {}},
      {"multipart/mixed; boundary=a=b", "multipart/mixed", {}},
      // Unparsable: no type at all.
      {"", "", {}},
      {"text/", "", {}},
      {"text plain", "", {}},
      {"/plain", "", {}},
  };
  for (auto& c : cases) {
    MediaType mt = parseMediaType(c.in);
    EXPECT_EQ(mt.type, c.type) << c.in;
    EXPECT_EQ(mt.params, c.params) << c.in;
  }
}

// whole says the input is the entire message, so a header may end at the end of input; bodyAt is
// the index where the body begins.
struct HeaderCase {
  std::string in;
  bool whole;
  bool ok;
  std::vector<std::pair<std::string, std::string>> fields;
  size_t bodyAt;
};

TEST(MimeHeader, ReadsFieldsAndFindsTheBody) {
  const HeaderCase cases[] = {
      {"Subject: hi\r\nto:  a@b \r\n\r\nbody", true, true, {{"Subject", "hi"}, {"To", "a@b"}}, 26},
      {"Subject: one\r\n two\r\n\tthree\r\n\r\n", true, true, {{"Subject", "one two three"}}, 30},
      {"content-TYPE: x\nMIME-Version: 1.0\nmessage-id: <m>\nx-wendlor-envelope-to: a\n\n",
       true,
       true,
       {{"Content-Type", "x"}, {"Mime-Version", "1.0"}, {"Message-Id", "<m>"}, {"X-Wendlor-Envelope-To", "a"}},
       76},
      {"Subject : spaced\n\n", true, true, {{"Subject", "spaced"}}, 18},
      {"Subject: no body", true, true, {{"Subject", "no body"}}, 16},
      {"\r\nbody only", true, true, {}, 2},
      {"", true, false, {}, 0},
      {" starts folded: x\n\n", true, false, {}, 0},
      {"no colon here\n\n", true, false, {}, 0},
      {": empty name\n\n", true, false, {}, 0},
      {"Bad Name: x\n\n", true, false, {}, 0},
      // Cut off before the header ended: it can't be read.
      {"Subject: cut", false, false, {}, 0},
      {"Subject: cut\r\n", false, false, {}, 0},
      {"Subject: whole\r\n\r\nrest cut", false, true, {{"Subject", "whole"}}, 18},
  };
  for (auto& c : cases) {
    MailHeader h;
    size_t bodyAt = 0;
    // With whole false, a header cut before its blank line fails. With whole true, a header
    // running to the end is accepted and bodyAt is its length, 16 for "Subject: no body".
    ASSERT_EQ(parseHeader(c.in, h, bodyAt, c.whole), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(h.fields, c.fields) << c.in;
    EXPECT_EQ(bodyAt, c.bodyAt) << c.in;
  }
  // get and has ignore case, and get returns the first of repeated fields.
  MailHeader h;
  size_t at;
  ASSERT_TRUE(parseHeader("Received: a\nreceived: b\n\n", h, at));
  EXPECT_EQ(h.get("RECEIVED"), "a");
  EXPECT_TRUE(h.has("received"));
  EXPECT_FALSE(h.has("Subject"));
}

// Fields past the cap are read for the header's end, and checked, but not kept.
TEST(MimeHeader, KeepsTheFirstFieldsOfALongHeader) {
  // kMaxHeaderFields numbered lines fill the cap exactly, so the Subject after them and its folded
  // line are dropped while the body is still found. The last kept value is kMaxHeaderFields - 1
  // since numbering starts at 0.
  std::string lines;
  for (size_t i = 0; i < kMaxHeaderFields; i++) lines += "X-N: " + std::to_string(i) + "\r\n";
  std::string message = lines + "Subject: past the cap\r\n folded\r\n\r\nbody";
  MailHeader h;
  size_t at = 0;
  ASSERT_TRUE(parseHeader(message, h, at));
  EXPECT_EQ(h.fields.size(), kMaxHeaderFields);
  EXPECT_EQ(h.fields.back().second, std::to_string(kMaxHeaderFields - 1));
  EXPECT_FALSE(h.has("Subject"));
  EXPECT_EQ(message.substr(at), "body");
  // A bad line past the cap still fails the whole header.
  EXPECT_FALSE(parseHeader(lines + "not a field\r\n\r\nbody", h, at));
}

struct SplitCase {
  std::string name, body;
  std::vector<std::string> bodies;
};

// The line break before a delimiter belongs to the delimiter, so "y\n\n--b--" leaves "y\n".
// Delimiter lines may end in blanks, a longer boundary on the line is content, and preamble and
// epilogue are skipped. A closing delimiter before any part yields no parts.
TEST(MimeMultipart, SplitsAtDelimiterLines) {
  const SplitCase cases[] = {
      {"crlf", "preamble\r\n--b\r\nA: 1\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\nepilogue", {"one", "two"}},
      {"bare lf and padding", "--b  \n\nx\n--b\t\n\ny\n\n--b--", {"x", "y\n"}},
      {"empty header and body", "--b\r\n\r\n--b--", {""}},
      {"longer boundary is content", "--b\r\n\r\n--bx\r\nstill\r\n--b--", {"--bx\r\nstill"}},
      {"no closing delimiter drops the last part", "--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n", {"one"}},
      {"malformed part header ends the walk", "--b\r\n\r\none\r\n--b\r\nbroken\r\n--b\r\n\r\nthree\r\n--b--", {"one"}},
      {"closing first", "--b--\r\n--b\r\n\r\nx\r\n--b--", {}},
      {"no delimiter", "just text", {}},
  };
  for (auto& c : cases) {
    auto parts = splitMultipart(c.body, "b", 1000);
    std::vector<std::string> got;
    for (auto& p : parts) got.emplace_back(p.body);
    EXPECT_EQ(got, c.bodies) << c.name;
  }
  // The third argument caps each part's body: 4 keeps "0123" of ten digits while the part's header
  // is still read.
  auto parts = splitMultipart("--b\r\nContent-Type: text/html\r\n\r\n0123456789\r\n--b--", "b", 4);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].body, "0123");
  EXPECT_EQ(parts[0].header.get("Content-Type"), "text/html");
  // An empty boundary yields no parts even though "--" lines are present.
  EXPECT_TRUE(splitMultipart("--\r\n\r\nx\r\n----", "", 1000).empty());
}

// A part is read by its content fields alone: the first of each is kept,
// whatever case its name is in and however many other fields come with it.
TEST(MimeMultipart, PartKeepsOnlyItsFirstContentFields) {
  // The lowercase first content-type wins over the later Content-Type. The folded disposition
  // comes back joined and under its canonical name, and 3 × kMaxHeaderFields other fields do not
  // push the content fields out.
  std::string header = "content-type: text/plain\r\n";
  for (int i = 0; i < 3 * int(kMaxHeaderFields); i++) header += "X: v\r\n";
  header += "Content-Type: text/html\r\nContent-Disposition: attachment;\r\n filename=a.txt\r\n";
  std::string body = "--b\r\n" + header + "\r\nbody\r\n--b--";
  auto parts = splitMultipart(body, "b", 1000);
  ASSERT_EQ(parts.size(), 1u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parts[0].header.fields,
            (Fields{{"Content-Type", "text/plain"}, {"Content-Disposition", "attachment; filename=a.txt"}}));
  EXPECT_EQ(parts[0].body, "body");
}

struct DateCase {
  const char* in;
  bool ok;
  std::time_t want;
};

// Results are seconds since the epoch: 1136239445 is 2006-01-02 22:04:05 UTC, reached from -0700,
// +0000, EST and an unknown zone name alike. Seconds may be left out (40 instead of 45), a
// two-digit year 06 reads as 2006, and a comment after the zone is ignored. A missing zone, a
// two-digit offset, a day such as 29 February 2006, or an unknown month or weekday fails.
TEST(MimeDate, ReadsMessageDates) {
  const DateCase cases[] = {
      {"Mon, 2 Jan 2006 15:04:05 -0700", true, 1136239445},
      {"2 Jan 2006 22:04:05 +0000", true, 1136239445},
      {"Mon, 02 Jan 2006 22:04 GMT", true, 1136239440},
      {"Mon, 2 Jan 2006 17:04:05 EST (Eastern)", true, 1136239445},
      {"Mon,2 Jan 06 22:04:05 +0000", true, 1136239445},
      {"Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", true, 1057049557},
      {"Mon, 2 jan 2006 22:04:05 XYZ", true, 1136239445},
      {"", false, 0},
      {"yesterday", false, 0},
      {"Mon, 2 Jan 2006 15:04:05", false, 0},
      {"Mon, 32 Jan 2006 15:04:05 +0000", false, 0},
      {"Mon, 29 Feb 2006 15:04:05 +0000", false, 0},
      {"Mon, 2 Foo 2006 15:04:05 +0000", false, 0},
      {"Xyz, 2 Jan 2006 15:04:05 +0000", false, 0},
      {"Mon, 2 Jan 2006 25:04:05 +0000", false, 0},
      {"Mon, 2 Jan 2006 15:04:05 +07", false, 0},
  };
  for (auto& c : cases) {
    std::time_t t = 0;
    EXPECT_EQ(parseMailDate(c.in, t), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(t, c.want) << c.in;
    }
  }
}

}  // namespace
