/*
 * Lower-cases UTF-8 text by decoding each code point, folding it and encoding it again, and turns
 * a folder name into a short address label of ASCII letters, digits and dashes. lowerUnicode sends
 * each code point from decodeRune through lowerRune, which uses the shared UTF-8 locale for
 * anything past ASCII, and then appendRune writes it back. slugify keeps only the allowed bytes of
 * that lower-cased result.
 */
#include "sites/slug.h"

#include <locale.h>
#include <wctype.h>

#include "sites/sites.h"

namespace {

// Decodes one code point at `i`; an invalid sequence gives U+FFFD and length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  unsigned char c = s[i];
  len = 1;
  if (c < 0x80) return c;
  // The lead byte gives the sequence length, and bytes 0x80 to 0xC1 get 0. For example, C3 A9 has
  // n=2: r=0xC3&0x1F=3, then (3<<6)|0x29=0xE9, with len 2.
  int n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // Leads above 0xF4 were given 3 above and are rejected here, as is a sequence cut short by the
  // end of the text.
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0xFFFD;
  char32_t r = c & (0x7F >> n);
  for (int k = 1; k < n; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF))
    return 0xFFFD;
  len = size_t(n);
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

// The UTF-8 locale carries the Unicode case tables whatever the process's own
// locale is; without it only ASCII letters are folded.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(0));
  }();
  return loc;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = utf8Locale();
  return loc ? char32_t(towlower_l(wint_t(r), loc)) : r;
}

std::string trimDashes(std::string s, bool front) {
  size_t b = 0, e = s.size();
  if (front)
    while (b < e && s[b] == '-') b++;
  while (e > b && s[e - 1] == '-') e--;
  return s.substr(b, e - b);
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    appendRune(out, lowerRune(r));
    i += len;
  }
  return out;
}

std::string slugify(const std::string& name) {
  std::string lower = lowerUnicode(name);
  std::string out;
  bool inRun = false;
  // Works on bytes, so each byte of a non-ASCII letter falls outside the kept set, and any run of
  // such bytes, spaces or punctuation becomes one dash. Existing dashes are kept and end a run, so
  // "a--b" stays as it is.
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
  }
  // Leading and trailing dashes go, so "My Site!" becomes "my-site-" and then "my-site". The
  // output is ASCII, so the 50-byte cut can't split a character, and after the cut only trailing
  // dashes need trimming.
  out = trimDashes(out, true);
  if (out.size() > 50) out = trimDashes(out.substr(0, 50), false);
  return out;
}
