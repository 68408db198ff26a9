#include "mail/mime.h"

#include <cstring>

#include "core/text.h"

namespace {

constexpr auto npos = std::string_view::npos;

bool isWSP(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimWSP(std::string_view s) {
  while (!s.empty() && isWSP(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWSP(s.back())) s.remove_suffix(1);
  return s;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

// Two hexadecimal digits at s[i] and s[i+1] as one byte; -1 when they aren't.
int hexByteAt(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return -1;
  int hi = hexDigitValue(s[i]), lo = hexDigitValue(s[i + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

void appendUTF8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// One line of `d` from `pos`: its text without the line break and where the
// next line starts; `ended` is false for a last line with no LF.
struct Line {
  std::string_view text;
  size_t next;
  bool ended;
};

Line lineAt(std::string_view d, size_t pos) {
  size_t lf = d.find('\n', pos);
  if (lf == npos) return {d.substr(pos), d.size(), false};
  size_t end = lf;
  if (end > pos && d[end - 1] == '\r') end--;
  return {d.substr(pos, end - pos), lf + 1, true};
}

// ---- media types ----

bool isTSpecial(char c) { return c != 0 && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }
bool isTokenChar(char c) { return (unsigned char)c > 0x20 && (unsigned char)c < 0x7f && !isTSpecial(c); }

std::string_view consumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) i++;
  std::string_view t = s.substr(0, i);
  s.remove_prefix(i);
  return t;
}

// A token or a quoted string. In a quoted string a backslash escapes only a
// special character; before anything else it is a literal backslash, as in
// the unescaped Windows paths some mailers send.
bool consumeValue(std::string_view& s, std::string& out) {
  out.clear();
  if (s.empty()) return false;
  if (s[0] != '"') {
    std::string_view t = consumeToken(s);
    out.assign(t);
    return !t.empty();
  }
  for (size_t i = 1; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out += c;
  }
  return false;  // no closing quote
}

// "; name=value" at the start of `s`; on failure `s` is left as it was.
bool consumeParam(std::string_view& s, std::string& name, std::string& value) {
  std::string_view r = s;
  skipSpace(r);
  if (r.empty() || r[0] != ';') return false;
  r.remove_prefix(1);
  skipSpace(r);
  name = toLower(consumeToken(r));
  if (name.empty()) return false;
  skipSpace(r);
  if (r.empty() || r[0] != '=') return false;
  r.remove_prefix(1);
  skipSpace(r);
  if (!consumeValue(r, value)) return false;
  s = r;
  return true;
}

bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int b = hexByteAt(s, i + 1);
    if (b < 0) return false;
    out += char(b);
    i += 2;
  }
  return true;
}

// Bytes of a charset-tagged parameter value in UTF-8; they stay as they are
// when the character set can't be converted.
std::string paramText(const std::string& charset, const std::string& bytes) {
  std::string out, err;
  if (charsetReader(charset, bytes, out, err)) return out;
  return bytes;
}

// A whole extended value: charset'language'percent-encoded.
bool decodeExtendedValue(const std::string& v, std::string& out) {
  size_t q1 = v.find('\'');
  size_t q2 = q1 == npos ? npos : v.find('\'', q1 + 1);
  if (q2 == npos || q1 == 0) return false;
  std::string bytes;
  if (!percentDecode(std::string_view(v).substr(q2 + 1), bytes)) return false;
  out = paramText(v.substr(0, q1), bytes);
  return true;
}

// Joins the pieces name*0, name*1*, ... of one parameter; false when there are none.
bool joinContinuations(const std::string& name, const std::map<std::string, std::string>& pieces, std::string& out) {
  std::string bytes, charset;
  bool any = false;
  for (int n = 0;; n++) {
    std::string simple = name + "*" + std::to_string(n);
    if (auto it = pieces.find(simple); it != pieces.end()) {
      any = true;
      bytes += it->second;
      continue;
    }
    auto it = pieces.find(simple + "*");
    if (it == pieces.end()) break;
    any = true;
    std::string_view v = it->second;
    if (n == 0) {
      size_t q1 = v.find('\'');
      size_t q2 = q1 == npos ? npos : v.find('\'', q1 + 1);
      if (q2 == npos) continue;
      charset.assign(v.substr(0, q1));
      v.remove_prefix(q2 + 1);
    }
    std::string piece;
    if (percentDecode(v, piece)) bytes += piece;
  }
  if (!any) return false;
  out = charset.empty() ? bytes : paramText(charset, bytes);
  return true;
}

// ---- encoded words ----

bool qDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      int b = hexByteAt(s, i + 1);
      if (b < 0) return false;
      out += char(b);
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out += c;
    } else {
      return false;
    }
  }
  return true;
}

bool decodeWordText(char encoding, std::string_view text, std::string& out) {
  if (encoding == 'B' || encoding == 'b') return decodeBase64(text, out);
  if (encoding == 'Q' || encoding == 'q') return qDecode(text, out);
  return false;
}

// The decoded bytes of one word in UTF-8: UTF-8, US-ASCII and ISO-8859-1 here,
// any other character set through charsetReader.
bool convertWord(std::string_view charset, const std::string& bytes, std::string& out) {
  std::string cs = toLower(charset.substr(0, charset.find('*')));  // a "*lang" suffix names a language
  if (cs == "utf-8") {
    out += bytes;
    return true;
  }
  if (cs == "iso-8859-1") {
    for (unsigned char c : bytes) appendUTF8(out, c);
    return true;
  }
  if (cs == "us-ascii") {
    for (unsigned char c : bytes) {
      if (c < 0x80) out += char(c);
      else out += "\xEF\xBF\xBD";
    }
    return true;
  }
  std::string conv, err;
  if (!charsetReader(cs, bytes, conv, err)) return false;
  out += conv;
  return true;
}

bool hasNonWhitespace(std::string_view s) {
  for (char c : s)
    if (!isSpace(c)) return true;
  return false;
}

// ---- dates ----

const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Zones named in old mail; any other alphabetic zone means an unknown offset, taken as +0000.
struct NamedZone {
  const char* name;
  int hours;
};
const NamedZone kZones[] = {{"ut", 0},  {"utc", 0}, {"gmt", 0}, {"z", 0},   {"est", -5}, {"edt", -4},
                            {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool parseZone(std::string_view z, int& offsetSeconds) {
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-') && allDigits(z.substr(1))) {
    int hh = number(z.substr(1, 2)), mm = number(z.substr(3, 2));
    if (mm > 59) return false;
    offsetSeconds = (hh * 3600 + mm * 60) * (z[0] == '-' ? -1 : 1);
    return true;
  }
  if (z.empty() || z.size() > 5) return false;
  for (char c : z)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  std::string lz = toLower(z);
  offsetSeconds = 0;
  for (auto& nz : kZones)
    if (lz == nz.name) offsetSeconds = nz.hours * 3600;
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && leapYear(year) ? 29 : days[month];
}

}  // namespace

// ---- header ----

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
    upper = c == '-';
  }
  return out;
}

const std::string* MailHeader::find(std::string_view name) const {
  std::string want = canonicalHeaderName(name);
  for (auto& [k, v] : fields)
    if (k == want) return &v;
  return nullptr;
}

std::string MailHeader::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : "";
}

bool MailHeader::has(std::string_view name) const { return find(name) != nullptr; }

namespace {

// Whether two field names are one field: names compare without regard to case.
bool sameFieldName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// One field as read: its name, its logical line and where the value starts
// in it. A field continued on further lines is joined into `folded`, which
// `line` then views; a field of one line is viewed where it stands.
struct RawField {
  std::string_view name;
  std::string_view line;
  size_t valueAt;
  std::string folded;
};

// Reads the header at the start of `data` as parseHeader describes, handing
// each field to `take`.
template <class Take>
bool readHeaderFields(std::string_view data, size_t& bodyAt, bool dataIsWhole, Take take) {
  if (data.empty() || isWSP(data[0])) return false;
  size_t pos = 0;
  RawField f;
  while (true) {
    if (pos >= data.size()) {
      // No empty line: the header runs to the end, which is fine for a whole message.
      if (!dataIsWhole) return false;
      bodyAt = data.size();
      return true;
    }
    Line l = lineAt(data, pos);
    if (!l.ended && !dataIsWhole) return false;
    if (l.text.empty()) {
      bodyAt = l.next;
      return true;
    }
    f.line = trimWSP(l.text);
    f.folded.clear();
    pos = l.next;
    if (pos < data.size() && isWSP(data[pos])) {
      f.folded.assign(f.line);
      while (pos < data.size() && isWSP(data[pos])) {
        Line c = lineAt(data, pos);
        if (!c.ended && !dataIsWhole) return false;
        f.folded += ' ';
        f.folded.append(trimWSP(c.text));
        pos = c.next;
      }
      f.line = f.folded;
    }
    size_t colon = f.line.find(':');
    if (colon == npos) return false;
    f.name = trimWSP(f.line.substr(0, colon));
    if (f.name.empty()) return false;
    for (char c : f.name)
      if ((unsigned char)c <= 32 || (unsigned char)c >= 127) return false;
    f.valueAt = colon + 1;
    while (f.valueAt < f.line.size() && isWSP(f.line[f.valueAt])) f.valueAt++;
    take(f);
  }
}

// How many lines the header at the start of `data` has, counted up to
// `cap`: a long header's field list is made once at about its size instead of
// growing step by step, each step of a large list mapping fresh memory.
size_t headerLineCount(std::string_view data, size_t cap) {
  size_t n = 0;
  for (size_t pos = 0; pos < data.size() && n < cap; n++) {
    size_t lf = data.find('\n', pos);
    if (lf == npos) return n + 1;
    if (lf == pos || (lf == pos + 1 && data[pos] == '\r')) return n;
    pos = lf + 1;
  }
  return n;
}

// Keeps a field in `h`. A joined line becomes the value where it stands, for
// a field may be megabytes long.
void keepField(MailHeader& h, RawField& f) {
  std::string canonical = canonicalHeaderName(f.name);
  if (f.folded.empty()) {
    h.fields.emplace_back(std::move(canonical), f.line.substr(f.valueAt));
    return;
  }
  f.folded.erase(0, f.valueAt);
  h.fields.emplace_back(std::move(canonical), std::move(f.folded));
}

}  // namespace

bool parseHeader(std::string_view data, MailHeader& h, size_t& bodyAt, bool dataIsWhole) {
  h.fields.clear();
  h.fields.reserve(headerLineCount(data, kMaxHeaderFields));
  return readHeaderFields(data, bodyAt, dataIsWhole, [&](RawField& f) {
    if (h.fields.size() < kMaxHeaderFields) keepField(h, f);
  });
}

bool parseHeaderKeeping(std::string_view data, std::initializer_list<std::string_view> names, MailHeader& h,
                        size_t& bodyAt) {
  h.fields.clear();
  return readHeaderFields(data, bodyAt, true, [&](RawField& f) {
    for (std::string_view wanted : names)
      if (sameFieldName(f.name, wanted)) {
        if (!h.has(wanted)) keepField(h, f);
        return;
      }
  });
}

// ---- media types ----

std::string MediaType::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

MediaType parseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string base = toLower(trimSpace(v.substr(0, semi)));
  std::string_view b = base;
  if (consumeToken(b).empty()) return mt;
  if (!b.empty()) {
    if (b[0] != '/') return mt;
    b.remove_prefix(1);
    if (consumeToken(b).empty() || !b.empty()) return mt;
  }
  mt.type = base;
  if (semi == npos) return mt;

  std::string_view rest = v.substr(semi);
  std::map<std::string, std::string> plain;
  std::map<std::string, std::map<std::string, std::string>> pieces;  // by the name before '*'
  while (true) {
    skipSpace(rest);
    if (rest.empty()) break;
    std::string name, value;
    if (!consumeParam(rest, name, value)) {
      if (trimSpace(rest) == ";") break;  // a trailing semicolon
      return mt;
    }
    size_t star = name.find('*');
    auto& into = star == std::string::npos ? plain : pieces[name.substr(0, star)];
    auto it = into.find(name);
    if (it != into.end() && it->second != value) return mt;  // one name, two values
    into[name] = value;
  }
  mt.params = plain;
  for (auto& [name, parts] : pieces) {
    std::string text;
    if (auto whole = parts.find(name + "*"); whole != parts.end()) {
      if (decodeExtendedValue(whole->second, text)) mt.params[name] = text;
    } else if (joinContinuations(name, parts, text)) {
      mt.params[name] = text;
    }
  }
  return mt;
}

// ---- transfer encodings ----

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Whole groups of four, "=" only as one or two pads at the very end.
bool validBase64(std::string_view in) {
  if (in.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < in.size() && in[in.size() - 1 - pad] == '=') pad++;
  if (pad > 2) return false;
  for (size_t i = 0; i + pad < in.size(); i++)
    if (base64Value(in[i]) < 0) return false;
  return true;
}

}  // namespace

bool decodeBase64(std::string_view in, std::string& out) {
  out.clear();
  // Checked before anything is held: a header may offer a great many long
  // candidate words that turn out not to be base64 a few bytes in.
  if (!validBase64(in)) return false;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    unsigned n = 0;
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = in[i + k];
      if (c == '=') pad++;
      n = (n << 6) | unsigned(c == '=' ? 0 : base64Value(c));
    }
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return true;
}

std::string encodeBase64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned n = (unsigned char)in[i] << 16;
    if (i + 1 < in.size()) n |= (unsigned char)in[i + 1] << 8;
    if (i + 2 < in.size()) n |= (unsigned char)in[i + 2];
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < in.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[n & 63] : '=';
  }
  return out;
}

bool decodeQuotedPrintable(std::string_view in, std::string& out) {
  out.clear();
  size_t pos = 0;
  while (pos < in.size()) {
    Line l = lineAt(in, pos);
    // A hard line break is kept as it was sent: CR LF or a bare LF.
    std::string_view eol = !l.ended ? "" : (l.next - pos - l.text.size() == 2 ? "\r\n" : "\n");
    pos = l.next;
    std::string_view line = l.text;
    // Blanks at the end of a line may have been added in transport.
    while (!line.empty() && isWSP(line.back())) line.remove_suffix(1);
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] != '=') {
        out += line[i];
        continue;
      }
      int b = hexByteAt(line, i + 1);
      if (b < 0) return false;
      out += char(b);
      i += 2;
    }
    if (!soft) out.append(eol);
  }
  return true;
}

// ---- character sets ----

namespace {

enum class Conversion { None, Latin1 };

struct CharsetRow {
  const char* name;
  Conversion conv;
};

// Every single-byte set here is read byte for byte as U+0000..U+00FF.
const CharsetRow kCharsets[] = {
    {"ascii", Conversion::None},        {"utf-8", Conversion::None},       {"us-ascii", Conversion::None},
    {"cp1252", Conversion::Latin1},     {"latin1", Conversion::Latin1},    {"iso-8859-1", Conversion::Latin1},
    {"iso-8859-15", Conversion::Latin1}, {"windows-1252", Conversion::Latin1},
};

}  // namespace

bool charsetReader(std::string_view charset, std::string_view in, std::string& out, std::string& err) {
  std::string name = toLower(charset);
  for (auto& row : kCharsets) {
    if (name != row.name) continue;
    out.clear();
    if (row.conv == Conversion::None) {
      out.assign(in);
    } else {
      out.reserve(in.size() * 2);
      for (unsigned char c : in) appendUTF8(out, c);
    }
    return true;
  }
  err = "charset " + name + " not supported";
  return false;
}

// ---- header words ----

namespace {

// The first place at or after `from` where `what` occurs in `s`, for a `from`
// that never moves back: a place found is kept until the scan has passed it,
// so that all the searches together read `s` once.
struct ForwardFind {
  std::string_view s, what;
  size_t at = 0;
  bool known = false;
  size_t from(size_t pos) {
    if (!known || (at != npos && at < pos)) at = s.find(what, pos);
    known = true;
    return at;
  }
};

}  // namespace

bool decodeHeaderWords(std::string_view header, std::string& result) {
  size_t first = header.find("=?");
  if (first == npos) {
    result.assign(header);
    return true;
  }
  std::string out;
  out.reserve(header.size());  // decoded text is rarely longer than its words
  out.append(header.substr(0, first));
  // A candidate word that fails to decode moves the scan on by two bytes
  // only; the '?' and "?=" it found may serve many candidates after it.
  ForwardFind question{header, "?"}, closing{header, "?="};
  size_t pos = first;  // where the text not yet written begins
  bool betweenWords = false;
  while (true) {
    size_t start = header.find("=?", pos);
    if (start == npos) break;
    size_t cur = start + 2;
    size_t q = question.from(cur);
    if (q == npos) break;
    std::string_view charset = header.substr(cur, q - cur);
    cur = q + 1;
    if (header.size() < cur + 4) break;  // room for "Q??="
    char encoding = header[cur++];
    if (header[cur] != '?') break;
    cur++;
    size_t end = closing.from(cur);
    if (end == npos) break;
    std::string_view text = header.substr(cur, end - cur);
    std::string bytes;
    if (!decodeWordText(encoding, text, bytes)) {
      // Not a word after all: keep its opening as written and look further on.
      betweenWords = false;
      out.append(header.substr(pos, start + 2 - pos));
      pos = start + 2;
      continue;
    }
    // Blanks and line breaks between two encoded words are dropped.
    std::string_view gap = header.substr(pos, start - pos);
    if (!gap.empty() && (!betweenWords || hasNonWhitespace(gap))) out.append(gap);
    if (!convertWord(charset, bytes, out)) return false;
    pos = end + 2;
    betweenWords = true;
  }
  out.append(header.substr(pos));
  result = std::move(out);
  return true;
}

std::string decodeHeaderValue(std::string_view value) {
  std::string out;
  if (decodeHeaderWords(value, out)) return out;
  return std::string(value);
}

std::string decodeBody(std::string_view content, std::string_view transferEncoding, std::string_view contentType) {
  std::string enc = toLower(trimSpace(transferEncoding));
  std::string data(content);
  std::string decoded;
  if (enc == "base64") {
    std::string compact;
    compact.reserve(content.size());
    for (char c : content)
      if (c != '\r' && c != '\n' && c != ' ') compact += c;
    if (decodeBase64(compact, decoded)) data.swap(decoded);
  } else if (enc == "quoted-printable") {
    if (decodeQuotedPrintable(content, decoded)) data.swap(decoded);
  }
  std::string charset = toLower(parseMediaType(contentType).param("charset"));
  if (charset.empty() || charset == "utf-8" || charset == "us-ascii") return data;
  std::string converted, err;
  if (charsetReader(charset, data, converted, err)) return converted;
  return data;
}

// ---- multipart ----

namespace {

enum class Delimiter { None, Open, Close };

// One line of a body as the multipart reader sees it: its text without the
// line break, where the next line starts, and the length of its text less
// trailing blanks and CRs.
struct BodyLine {
  std::string_view text;
  size_t next;
  size_t trimmed;
};

BodyLine bodyLineAt(std::string_view body, size_t pos) {
  Line l = lineAt(body, pos);
  size_t t = l.text.size();
  while (t > 0 && (isWSP(l.text[t - 1]) || l.text[t - 1] == '\r')) t--;
  return {l.text, l.next, t};
}

// What a line is to the multipart whose delimiter is `dash`: "--boundary"
// with optional blanks, the closing "--boundary--", or content.
Delimiter delimiterKind(const BodyLine& l, std::string_view dash) {
  if (!startsWith(l.text, dash)) return Delimiter::None;
  if (startsWith(l.text.substr(dash.size()), "--")) return Delimiter::Close;
  return l.trimmed <= dash.size() ? Delimiter::Open : Delimiter::None;
}

// Reads a multipart body and the multiparts nested in it in one pass over
// its lines. Each multipart under way is a frame, the outermost first. A
// nested multipart's content ends where the part that holds it ends, so a
// line that is a delimiter of several frames belongs to the outermost of
// them, and ends every part inside.
struct MultipartReader {
  // One multipart under way.
  struct Frame {
    std::string dash;         // "--" and the boundary
    bool inPart = false;      // past its first delimiter
    bool leafOpen = false;    // the part under way is a leaf, `leaf` its header, read from `start`
    RawPart leaf;
    size_t start = 0;
    size_t leavesBefore = 0;  // leaves found before the part under way
  };

  std::string_view body;
  PartLimits limits;
  std::vector<Frame> frames;
  std::vector<RawPart> leaves;
  size_t partsRead = 0;

  std::vector<RawPart> read(std::string_view boundary) {
    if (boundary.empty()) return {};
    openFrame(boundary);
    size_t pos = 0;
    while (!frames.empty() && pos < body.size()) {
      BodyLine l = bodyLineAt(body, pos);
      Delimiter kind = Delimiter::None;
      size_t f = delimiterOf(l, frames.size(), kind);
      pos = f < frames.size() ? onDelimiter(f, kind, pos, l.next) : l.next;
    }
    // No part still under way ever ended.
    while (!frames.empty()) dropInnermost();
    return std::move(leaves);
  }

  void openFrame(std::string_view boundary) {
    frames.emplace_back();
    frames.back().dash = "--" + std::string(boundary);
  }

  // The outermost of the first `n` frames that line `l` is a delimiter of,
  // or `n`.
  size_t delimiterOf(const BodyLine& l, size_t n, Delimiter& kind) const {
    if (!startsWith(l.text, "--")) return n;
    for (size_t i = 0; i < n; i++) {
      kind = delimiterKind(l, frames[i].dash);
      if (kind != Delimiter::None) return i;
    }
    return n;
  }

  // Ends the innermost frame where its content ends: a part under way that
  // no delimiter ended is dropped, with all found inside it.
  void dropInnermost() {
    if (frames.back().inPart) leaves.resize(frames.back().leavesBefore);
    frames.pop_back();
  }

  // A delimiter of frame `f` on the line at `at`; the next line starts at
  // `next`. Returns where reading goes on.
  size_t onDelimiter(size_t f, Delimiter kind, size_t at, size_t next) {
    while (frames.size() > f + 1) dropInnermost();
    Frame& fr = frames.back();
    if (fr.leafOpen) {
      size_t end = lineBreakBefore(at, fr.start);
      fr.leaf.body = body.substr(fr.start, std::min(end - fr.start, limits.maxPart));
      leaves.push_back(std::move(fr.leaf));
      fr.leafOpen = false;
    }
    fr.inPart = false;
    if (kind == Delimiter::Close) {
      // What follows belongs to the part around this multipart.
      frames.pop_back();
      return next;
    }
    return startPart(next);
  }

  // Reads the header of the innermost frame's next part at `at` and returns
  // where its content begins; past the limits, or when the header is
  // malformed, the frame reads no more parts.
  size_t startPart(size_t at) {
    if (partsRead >= limits.maxParts) {
      frames.pop_back();
      return at;
    }
    size_t resume = 0;
    size_t bound = headerBound(at, resume);
    RawPart part;
    size_t bodyAt = 0;
    // A part is read by these fields alone, however long its header.
    if (!parseHeaderKeeping(body.substr(at, bound - at), {"Content-Type", "Content-Transfer-Encoding",
                                                          "Content-Disposition"},
                            part.header, bodyAt)) {
      frames.pop_back();
      return resume;
    }
    partsRead++;
    size_t start = at + bodyAt;
    Frame& fr = frames.back();
    fr.inPart = true;
    fr.leavesBefore = leaves.size();
    std::string contentType = part.header.get("Content-Type");
    MediaType type = parseMediaType(contentType);
    if (startsWith(type.type, "multipart/") && frames.size() < limits.maxDepth) {
      // A multipart with no boundary holds no parts; its content is skipped.
      std::string boundary = type.param("boundary");
      if (!boundary.empty()) openFrame(boundary);
      return start;
    }
    fr.leafOpen = true;
    fr.leaf = std::move(part);
    fr.start = start;
    return start;
  }

  // Where the part header at `at` can end: the end of the body, or before
  // the first line that is a delimiter of a frame around the innermost one,
  // should that come before the header's empty line. `resume` is set to the
  // line where this stopped, from where the frames around go on reading
  // should the header be malformed.
  size_t headerBound(size_t at, size_t& resume) const {
    size_t around = frames.size() - 1;
    for (size_t pos = at; pos < body.size();) {
      BodyLine l = bodyLineAt(body, pos);
      Delimiter kind = Delimiter::None;
      resume = pos;
      if (l.text.empty()) return body.size();  // the header's own end comes first
      if (delimiterOf(l, around, kind) < around) return lineBreakBefore(pos, at);
      pos = l.next;
    }
    resume = body.size();
    return body.size();
  }

  // Where the line break before the line at `pos` begins, not before
  // `floor`: the line break before a delimiter belongs to the delimiter.
  size_t lineBreakBefore(size_t pos, size_t floor) const {
    size_t end = pos;
    if (end > floor && body[end - 1] == '\n') end--;
    if (end > floor && body[end - 1] == '\r') end--;
    return end;
  }
};

}  // namespace

std::vector<RawPart> multipartLeaves(std::string_view body, std::string_view boundary, const PartLimits& limits) {
  return MultipartReader{body, limits, {}, {}, 0}.read(boundary);
}

std::vector<RawPart> splitMultipart(std::string_view body, std::string_view boundary, size_t maxPart) {
  return multipartLeaves(body, boundary, {maxPart, 1, kMaxParts});
}

// ---- dates ----

bool parseMailDate(std::string_view value, std::time_t& out) {
  std::string s;
  int depth = 0;
  for (char c : value) {
    if (c == '(') depth++;
    else if (c == ')' && depth > 0) depth--;
    else if (depth == 0) s += c;
  }
  size_t comma = s.find(',');
  if (comma != std::string::npos) {
    std::string day = toLower(trimSpace(std::string_view(s).substr(0, comma)));
    bool known = false;
    for (auto d : kDays) known = known || day == d;
    if (!known) return false;
    s = s.substr(comma + 1);
  }
  auto f = fields(s);
  if (f.size() != 5) return false;
  std::tm tm{};
  if (f[0].size() > 2 || !allDigits(f[0])) return false;
  tm.tm_mday = number(f[0]);
  std::string mon = toLower(f[1]);
  tm.tm_mon = -1;
  for (int i = 0; i < 12; i++)
    if (mon == kMonths[i]) tm.tm_mon = i;
  if (tm.tm_mon < 0) return false;
  if (!allDigits(f[2]) || f[2].size() < 2 || f[2].size() > 4) return false;
  int year = number(f[2]);
  if (f[2].size() == 2) year += year < 50 ? 2000 : 1900;
  else if (f[2].size() == 3) year += 1900;
  auto hms = split(f[3], ":");
  if (hms.size() < 2 || hms.size() > 3) return false;
  for (size_t i = 0; i < hms.size(); i++)
    if (!allDigits(hms[i]) || hms[i].size() > 2 || (i > 0 && hms[i].size() != 2)) return false;
  tm.tm_hour = number(hms[0]);
  tm.tm_min = number(hms[1]);
  tm.tm_sec = hms.size() == 3 ? number(hms[2]) : 0;
  if (tm.tm_mday < 1 || tm.tm_mday > daysIn(tm.tm_mon, year) || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  int offset = 0;
  if (!parseZone(f[4], offset)) return false;
  tm.tm_year = year - 1900;
  out = timegm(&tm) - offset;
  return true;
}
