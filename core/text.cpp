/*
 * Byte-level string helpers, escaping that turns outside text into printable form, integer parsing
 * and time layouts. decodeUTF8 is the shared step for escaping: quote and terminalSafe walk the
 * input one sequence at a time. They copy valid characters they keep as their original bytes and
 * write a hex escape for each byte decodeUTF8 rejects, so invalid input costs one escape per byte
 * and the loop always advances. parseInt64 underlies atoiOrZero. The time helpers go through
 * localtime_r or gmtime_r and strftime, and rfc3339Local builds its offset with sprintf_.
 */
#include "core/text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

// All six ASCII white-space bytes count; an empty or all-space text gives "" because
// find_first_not_of finds nothing, and once b is found e is at least b.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// ASCII letters only: bytes 0x80 and above are untouched, so UTF-8 text stays valid.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// substr clamps to the text's length, so a prefix longer than s simply compares unequal; an empty
// prefix always matches.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

// Empty pieces are kept: split("a,,b", ",") gives "a", "", "b", and an empty text gives one empty
// piece.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    size_t b = i;
    while (i < s.size() && !isSpace(s[i])) i++;
    // Skips the empty run left when the text ends in white space.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// pos steps past the inserted text, so a replacement that contains `from` is not rescanned:
// replacing "a" with "aa" in "aa" gives "aaaa" and stops. An empty `from` returns the text
// unchanged.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = (unsigned char)s[i];
  if (c < 0x80) { cp = c; return 1; }
  size_t len = 0;
  char32_t min = 0;
  // The lead byte fixes the length and its payload bits; min is the smallest code point that
  // length may encode, so overlong forms such as C0 80 for NUL are rejected below.
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  // A sequence cut off by the end of the text counts as invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    unsigned char cc = (unsigned char)s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Besides overlong forms, code points past U+10FFFF and UTF-16 surrogates are rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Unprintable here: C0 and C1 controls, soft hyphen, BOM, zero-width and bidirectional format
// marks, invisible operators, private use, and (last test) the two non-characters ending each
// plane, such as U+FFFE and U+1FFFF.
bool isPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x2064) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    char32_t cp = 0;
    size_t len = decodeUTF8(s, i, cp);
    // An invalid byte such as a lone 0xff becomes \xff, and the scan resumes at the very next
    // byte.
    if (len == 0) {
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      i++;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          snprintf(buf, sizeof buf, "\\x%02x", unsigned(cp));
          out += buf;
        } else if (cp < 0x10000) {
          snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
          out += buf;
        } else {
          snprintf(buf, sizeof buf, "\\U%08x", unsigned(cp));
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// Unlike quote, zero-width and bidirectional marks pass through unchanged here; only the
// code-point ranges tested below are escaped.
std::string terminalSafe(std::string_view s, bool keepLines) {
  std::string out;
  out.reserve(s.size());
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = decodeUTF8(s, i, cp);
    if (len == 0) {
      snprintf(buf, sizeof buf, "\\x%02x", unsigned((unsigned char)s[i]));
      out += buf;
      i++;
      continue;
    }
    bool kept = keepLines && (cp == '\n' || cp == '\t');
    if ((cp < 0x20 || cp == 0x7F) && !kept) {
      snprintf(buf, sizeof buf, "\\x%02x", unsigned(cp));
      out += buf;
    } else if (cp >= 0x80 && cp < 0xA0) {
      snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The length of the UTF-8 sequence a lead byte opens; 0 for a byte that opens none.
size_t utf8Length(unsigned char c) {
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string terminalCell(std::string_view s) { return terminalSafe(s, false); }
std::string terminalLines(std::string_view s) { return terminalSafe(s, true); }

// Counts up to three continuation bytes back from the end, then asks whether the lead byte before
// them needs more. "a\xe2\x82": back is 1, the lead \xe2 needs 3 > 2, so 2 is returned; the
// complete "\xe2\x82\xac" has back 2 and needs 3, not more than 3, so 0.
size_t incompleteUTF8Tail(std::string_view s) {
  size_t back = 0;
  while (back < 3 && back < s.size() && ((unsigned char)s[s.size() - 1 - back] & 0xC0) == 0x80) back++;
  // Nothing but continuation bytes: there is no lead byte to judge, so nothing is held back.
  if (back == s.size()) return 0;
  size_t need = utf8Length((unsigned char)s[s.size() - 1 - back]);
  return need > back + 1 ? back + 1 : 0;
}

// maxBytes bounds the kept text; the ellipsis adds three more bytes. Cutting "€uro" (6 bytes) to 2
// drops the partial euro sign, leaving just "…".
std::string cutText(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::string_view kept = s.substr(0, maxBytes);
  kept.remove_suffix(incompleteUTF8Tail(kept));
  return std::string(kept) + "\u2026";
}

bool hasControlChar(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Accumulates in unsigned and allows a negative number one more than the maximum, so
// "-9223372036854775808" parses while "9223372036854775808" fails. No spaces are accepted; a lone
// sign or an empty text is rejected.
bool parseInt64(std::string_view s, long long& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return false;
  }
  unsigned long long v = 0;
  const unsigned long long limit = neg ? (unsigned long long)std::numeric_limits<long long>::max() + 1
                                       : (unsigned long long)std::numeric_limits<long long>::max();
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned d = unsigned(s[i] - '0');
    // Same as testing v*10+d > limit, without letting the multiplication overflow.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // The negation is done in unsigned arithmetic, so v = 2^63 never has to exist as a positive
  // signed value.
  out = neg ? (long long)(0 - v) : (long long)v;
  return true;
}

// A valid "0" also gives 0, so callers can't tell it from a failure.
long long atoiOrZero(std::string_view s) {
  long long v = 0;
  return parseInt64(s, v) ? v : 0;
}

// strftime returns 0 when the result doesn't fit the 128-byte buffer, and the result is then "".
std::string formatLocal(std::time_t t, const char* layout) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::string rfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is seconds east of UTC: -16200 gives sign '-' and 16200 seconds, written "-04:30"; a
  // zero offset is written as Z.
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return std::string(buf) + sprintf_("%c%02ld:%02ld", sign, (off / 3600) % 100, (off % 3600) / 60);
}

std::string rfc3339UTC(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Two passes: the first vsnprintf, with no buffer, measures; the second writes. The copied va_list
// is needed because the first pass consumes ap, and the +1 leaves room for the NUL that the final
// resize drops. An empty or failed format gives "".
std::string sprintf_(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(size_t(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(size_t(n));
  }
  va_end(ap2);
  return out;
}

// Counts every byte that isn't a UTF-8 continuation byte, so "héllo" (6 bytes) gives 5.
size_t displayWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexLower(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// In single quotes only the quote itself needs care: it is closed, escaped and reopened, so it's
// becomes 'it'\''s'.
std::string shellWord(const std::string& s) {
  if (s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+:@") == std::string::npos)
    return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
