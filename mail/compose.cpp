/*
 * Builds and sends mail written in the panel. mailCompose checks that the chosen route is ready
 * and picks a default sender. buildMessage parses the From, To, Cc and Bcc fields into header form
 * and assembles the headers. The body is either a single quoted-printable body or a
 * multipart/mixed message with base64 attachments. Bcc recipients appear only in the envelope,
 * never in the headers. Test mail goes to the local catcher's port through catcherSend. Real mail
 * goes through the configured relay, after which a copy with added delivery headers is saved to
 * the mail store.
 */
#include "mail/compose.h"

#include <openssl/rand.h>

#include "core/app.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "mail/mail.h"
#include "mail/mime.h"
#include "mail/smtp.h"
#include "mail/smtp_client.h"
#include "mail/store.h"

namespace {

// Each random byte becomes two lowercase hex digits, so 8 bytes give 16 characters.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes));
  std::string out;
  for (unsigned char c : raw) out += sprintf_("%02x", c);
  return out;
}

// Letters, digits and the listed symbols pass, and so does every byte of 0x80 or above, so that
// multibyte UTF-8 characters are accepted byte by byte.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 addresses (SMTPUTF8)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return contains("!#$%&'*+-/=?^_`{|}~", std::string_view(reinterpret_cast<const char*>(&c), 1));
}

// Rejects empty text, a dot at either end and two dots in a row. Because the first character is
// never a dot, s[i - 1] is always in range when a dot is seen.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!isAtext(c)) {
      return false;
    }
  }
  return true;
}

// local@domain: a dot-atom or quoted local part, a dot-atom or literal domain.
bool validAddrSpec(std::string_view s) {
  // The last @ splits the address, so a quoted local part may itself contain @. For example,
  // "\"a@b\"@x.example" gives the local part "\"a@b\"".
  size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  bool localOk = isDotAtom(local);
  // A quoted local part passes when it has no control characters and no quote inside. Backslash
  // escapes are not honoured here, so an escaped inner quote is rejected.
  if (!localOk && local.size() >= 2 && local.front() == '"' && local.back() == '"')
    localOk = !hasControlChar(local) && local.substr(1, local.size() - 2).find('"') == std::string_view::npos;
  if (!localOk) return false;
  if (domain.front() == '[')
    return domain.back() == ']' && !hasControlChar(domain) && domain.find_first_of("[]\\", 1) == domain.size() - 1;
  return isDotAtom(domain);
}

// A display name: a quoted string, or plain words (encoded words decoded).
bool parseDisplayName(std::string_view s, std::string& name) {
  if (hasControlChar(s)) return false;
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    name.clear();
    for (size_t i = 1; i + 1 < s.size(); i++) {
      // A backslash makes the next character literal, unless it sits right before the closing
      // quote; then the backslash itself is kept.
      if (s[i] == '\\' && i + 2 < s.size()) i++;
      else if (s[i] == '"') return false;
      name += s[i];
    }
    return true;
  }
  // Unquoted names may not contain specials; whatever passes is decoded from encoded words, if it
  // contains any.
  if (s.find_first_of("\"<>()[]:;@\\,") != std::string_view::npos) return false;
  name = decodeHeaderValue(s);
  return true;
}

// One recipient or sender as people write it: "Name <a@b.example>", or the
// bare address.
bool parseMailbox(std::string_view field, std::string& name, std::string& addr) {
  // The name is cleared first, so a bare address always returns an empty name.
  std::string s = trimSpace(field);
  name.clear();
  if (!s.empty() && s.back() == '>') {
    size_t lt = s.rfind('<');
    if (lt == std::string::npos) return false;
    // The address is the text between the last < and the final >, with surrounding space trimmed.
    addr = trimSpace(std::string_view(s).substr(lt + 1, s.size() - lt - 2));
    std::string display = trimSpace(std::string_view(s).substr(0, lt));
    if (!display.empty() && !parseDisplayName(display, name)) return false;
  } else {
    addr = s;
  }
  // Both forms end with the same check on the address alone.
  return validAddrSpec(addr);
}

std::string writtenAddress(const std::string& name, const std::string& addr) {
  // An empty name gives just the bracketed address.
  if (name.empty()) return "<" + addr + ">";
  bool plain = true;
  for (unsigned char c : name)
    if ((c < 0x20 && c != '\t') || c >= 0x7f) plain = false;
  // A name with control characters or non-ASCII bytes is written as encoded words and left
  // unquoted.
  if (!plain) return encodeHeaderWords(name) + " <" + addr + ">";
  std::string q = "\"";
  for (char c : name) {
    // Quotes and backslashes are escaped inside the quoted name. For example, Ann "A" becomes "Ann
    // \"A\"" <addr>.
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\" <" + addr + ">";
}

// The last element of a slash-separated path, as a file name.
std::string lastPathElement(const std::string& name) {
  // Works like a shell basename: "" gives ".", "///" gives "/", and "dir/a.txt/" gives "a.txt".
  if (name.empty()) return ".";
  size_t end = name.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = name.rfind('/', end);
  return name.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string base64Lines(const std::string& data) {
  std::string b64 = encodeBase64(data), out;
  size_t i = 0;
  // Splits the encoded text into lines of 76 characters, each ending in CRLF. The do-while means
  // empty data still yields one bare CRLF.
  do {
    out += b64.substr(i, 76) + "\r\n";
    i += 76;
  } while (i < b64.size());
  return out;
}

std::string bodyText(const std::string& body) {
  // CRLF is first folded to LF and every LF then widened, so lone LF and CRLF both end as CRLF,
  // the line break encodeQuotedPrintable splits on.
  return encodeQuotedPrintable(replaceAll(replaceAll(body, "\r\n", "\n"), "\n", "\r\n"));
}

// Every address of To, Cc and Bcc, checked in that order.
std::string recipientsOf(const ComposeReq& req, std::vector<std::string>& to, std::vector<std::string>& cc,
                         std::vector<std::string>& bcc) {
  // Stops at the first list with a bad address; the later output vectors stay as they were.
  for (auto [list, out] : {std::pair{&req.To, &to}, {&req.Cc, &cc}, {&req.Bcc, &bcc}}) {
    std::string err = splitAddrs(*list, *out);
    if (!err.empty()) return err;
  }
  if (to.empty() && cc.empty() && bcc.empty()) return "add at least one address in To";
  return "";
}

// The attachments as MIME parts; checked whole before anything is sent.
std::string attachmentParts(const std::vector<ComposeFile>& files, const std::string& boundary, std::string& out) {
  size_t total = 0;
  for (auto& f : files) {
    std::string data;
    if (!decodeBase64(f.Data, data)) return "couldn't read " + f.Name;
    // The size limit applies to the decoded bytes of all files together, checked after each file
    // is added.
    total += data.size();
    if (total > kMaxAttachmentBytes) return sprintf_("the attachments are too big (the limit is %d MB)", 25);
    // A quote or backslash would end or escape the quoted name early.
    std::string name = encodeHeaderWords(noCRLF(lastPathElement(f.Name)), true);
    // Without a type, the part is sent as generic binary.
    std::string type = f.Type.empty() ? "application/octet-stream" : noCRLF(f.Type);
    // Each part opens with CRLF and the boundary line; the closing boundary is added by
    // buildMessage.
    out += "\r\n--" + boundary + "\r\n";
    out += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Type: " + type + "; name=\"" + name + "\"\r\n\r\n";
    out += base64Lines(data);
  }
  return "";
}

}  // namespace

// Comma, semicolon and newline each end a field. Empty fields are skipped. The first field that is
// not a mailbox ends the work with an error quoting it, leaving out holding only the fields before
// it.
std::string splitAddrs(const std::string& list, std::vector<std::string>& out) {
  out.clear();
  std::string field;
  auto take = [&]() -> std::string {
    std::string f = trimSpace(field);
    field.clear();
    if (f.empty()) return "";
    std::string name, addr;
    if (!parseMailbox(f, name, addr)) return quote(f) + " isn't an email address";
    out.push_back(writtenAddress(name, addr));
    return "";
  };
  for (char c : list) {
    if (c == ',' || c == ';' || c == '\n') {
      std::string err = take();
      if (!err.empty()) return err;
    } else {
      field += c;
    }
  }
  return take();
}

// Returns the bare address of a mailbox as splitAddrs writes it. Text that does not parse comes
// back unchanged.
std::string addrOnly(const std::string& written) {
  std::string name, addr;
  if (!parseMailbox(written, name, addr)) return written;
  return addr;
}

// Text without control characters or non-ASCII bytes is returned as is. With quotable set, quotes
// and backslashes also force encoding, so the result can sit inside a quoted parameter.
std::string encodeHeaderWords(const std::string& text, bool quotable) {
  bool plain = true;
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c >= 0x7f || (quotable && (c == '"' || c == '\\'))) plain = false;
  if (plain) return text;
  // Words of at most 75 characters, never splitting a UTF-8 sequence.
  const std::string open = "=?utf-8?q?", close = "?=";
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += open + word + close;
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    unsigned char c = text[i];
    // The lead byte sets the sequence length: 0xF0 and above gives 4, 0xE0 gives 3, 0xC0 gives 2,
    // anything else 1. The length is cut at the end of the text so a truncated sequence cannot
    // read past it.
    if (c >= 0xc0) len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    len = std::min(len, text.size() - i);
    std::string enc;
    for (size_t k = 0; k < len; k++) {
      unsigned char b = text[i + k];
      // Q encoding: a space becomes _, letters, digits and !*+-/ stay literal, and every other
      // byte becomes =XX. For example, é (C3 A9) becomes "=C3=A9".
      if (b == ' ') enc += '_';
      else if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || contains("!*+-/", std::string(1, char(b))))
        enc += char(b);
      else enc += sprintf_("=%02X", b);
    }
    // A whole character moves to a new word when it would push this one past 75 characters. With
    // the 12 characters of the opening and closing marks, that leaves at most 63 for the encoded
    // text.
    if (open.size() + word.size() + enc.size() + close.size() > 75) flush();
    word += enc;
    i += len;
  }
  flush();
  return out;
}

// Encodes each CRLF-separated line on its own. Printable ASCII other than = stays literal; space
// and tab stay literal except as a line's last character. For example, "a=b " becomes "a=3Db=20".
// A soft break "=\r\n" is inserted before a token that would pass column 75.
std::string encodeQuotedPrintable(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = text.find("\r\n", start);
    std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t col = 0;
    for (size_t i = 0; i < line.size(); i++) {
      unsigned char b = line[i];
      bool literal = (b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && i + 1 < line.size());
      std::string tok = literal ? std::string(1, char(b)) : sprintf_("=%02X", b);
      if (col + tok.size() > 75) {
        out += "=\r\n";
        col = 0;
      }
      out += tok;
      col += tok.size();
    }
    // The last segment has no CRLF after it, so none is added to the output.
    if (end == std::string::npos) break;
    out += "\r\n";
    start = end + 2;
  }
  return out;
}

std::string buildMessage(const ComposeReq& req, const std::string& senderText, std::time_t now, BuiltMail& out) {
  std::vector<std::string> from, to, cc, bcc;
  // From must parse to exactly one mailbox; an empty field or a list is refused.
  if (!splitAddrs(senderText, from).empty() || from.size() != 1) return "put one address in From";
  std::string err = recipientsOf(req, to, cc, bcc);
  if (!err.empty()) return err;

  // Bcc addresses are never written into the headers; they only reach the envelope below.
  std::string m = "From: " + from[0] + "\r\n";
  if (!to.empty()) m += "To: " + join(to, ", ") + "\r\n";
  if (!cc.empty()) m += "Cc: " + join(cc, ", ") + "\r\n";
  m += "Subject: " + encodeHeaderWords(noCRLF(req.Subject)) + "\r\n";
  m += "Date: " + formatLocal(now, "%a, %d %b %Y %H:%M:%S %z") + "\r\n";
  // The Message-ID is 16 random hex characters at the local mail domain.
  m += "Message-ID: <" + randomHex(8) + "@" + kLocalMailDomain + ">\r\n";
  m += "MIME-Version: 1.0\r\nX-Mailer: Wendlor Panel (Compose)\r\n";
  std::string type = req.HTML ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
  if (req.Files.empty()) {
    m += "Content-Type: " + type + "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + bodyText(req.Body);
  } else {
    // The boundary is 60 hex characters, so it can appear unquoted in Content-Type.
    std::string boundary = randomHex(30), parts;
    err = attachmentParts(req.Files, boundary, parts);
    if (!err.empty()) return err;
    m += "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n\r\n";
    m += "--" + boundary + "\r\nContent-Transfer-Encoding: quoted-printable\r\nContent-Type: " + type + "\r\n\r\n";
    // The closing delimiter, with its trailing "--", ends the multipart body after the last
    // attachment.
    m += bodyText(req.Body) + parts + "\r\n--" + boundary + "--\r\n";
  }

  // The envelope uses bare addresses. Recipients are listed in the order To, Cc, Bcc.
  out.sender = addrOnly(from[0]);
  out.recipients.clear();
  for (auto* list : {&to, &cc, &bcc})
    for (auto& r : *list) out.recipients.push_back(addrOnly(r));
  out.data = std::move(m);
  return "";
}

std::string mailCompose(App& a, const ComposeReq& req) {
  Settings s = a.S();
  Json status = mailStatus();
  // Real mail needs a relay host; test mail needs the catcher to be listening. Both are checked
  // before the message is built.
  if (req.Real && s.RelayHost.empty())
    return "set up Outgoing mail in Settings first (for Gmail: smtp.gmail.com, port 587, your address and an app "
           "password)";
  if (!req.Real && !status.value("on", false)) return "the mail catcher isn't running: " + status.value("error", "");
  std::string senderText = trimSpace(req.From);
  // Without a From, test mail uses kDefaultSender and real mail uses RelayFrom, falling back to
  // RelayUser.
  if (senderText.empty()) senderText = !req.Real ? kDefaultSender : !s.RelayFrom.empty() ? s.RelayFrom : s.RelayUser;
  BuiltMail m;
  std::string err = buildMessage(req, senderText, std::time(nullptr), m);
  if (!err.empty()) return err;
  if (!req.Real) {
    // The catcher keeps only the first 25 MiB of a message and still answers
    // success: a bigger test message would show up cut off.
    if (m.data.size() > SmtpLimits{}.messageCap)
      return "the email is too big for the mail catcher (the limit is 25 MB with the attachments in base64): attach "
             "less, or send it to a real inbox";
    // The port is the one the catcher reported in mailStatus.
    return catcherSend(int(status.value("port", 0LL)), m.sender, m.recipients, m.data);
  }

  err = relaySend(s, m.sender, m.recipients, m.data);
  if (!err.empty()) return err;
  // The saved copy records the relay and every envelope recipient, so Bcc addresses are visible in
  // the stored mail, though not in what was sent.
  std::string copy = "X-Wendlor-Sent: delivered through " + noCRLF(s.RelayHost) + "\r\n" +
                     "X-Wendlor-Envelope-To: " + join(m.recipients, ", ") + "\r\n" + m.data;
  std::string id;
  saveMail(mailDir(a), copy, id);  // the mail went out; a missing copy is no failure
  a.log("panel", "ok",
        "Email \"" + noCRLF(req.Subject) + "\" sent to " + join(m.recipients, ", ") + " through " + s.RelayHost + ".");
  return "";
}
