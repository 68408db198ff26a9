// The reader of the MariaDB client's --xml output. The client writes one
// document per result set (so there are several roots) and its texts may hold
// entities a strict reader refuses; this reader takes what it can and stops
// quietly at the first thing it can't read.
#include <map>

#include "databases/studio.h"

namespace {

// Buffered bytes from a ByteSource.
struct Input {
  explicit Input(const ByteSource& s) : src(s) {}
  const ByteSource& src;
  char buf[65536];
  size_t pos = 0, len = 0;
  bool end = false;
  int get() {
    if (pos == len) {
      if (end) return -1;
      long n = src(buf, sizeof buf);
      if (n <= 0) {
        end = true;
        return -1;
      }
      pos = 0;
      len = size_t(n);
    }
    return (unsigned char)buf[pos++];
  }
};

void appendXmlCodePoint(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Decodes one entity's name ("lt", "#65", "#x41"); false when it isn't one.
bool entity(const std::string& name, std::string& out) {
  static const std::map<std::string, char> named{{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  auto it = named.find(name);
  if (it != named.end()) {
    out += it->second;
    return true;
  }
  if (name.size() < 2 || name[0] != '#') return false;
  bool hex = name[1] == 'x' || name[1] == 'X';
  std::string digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return false;
  unsigned long cp = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10 : (hex && c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    cp = cp * (hex ? 16 : 10) + d;
  }
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  appendXmlCodePoint(out, cp);
  return true;
}

// Character references decoded; anything that isn't one stays as written.
std::string unescape(const std::string& s) {
  if (s.find('&') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '&') {
      size_t semi = s.find(';', i + 1);
      if (semi != std::string::npos && semi - i <= 12 && entity(s.substr(i + 1, semi - i - 1), out)) {
        i = semi;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string localName(const std::string& n) {
  size_t c = n.rfind(':');
  return c == std::string::npos ? n : n.substr(c + 1);
}

// One tag: its local name, attributes by local name, and its form.
struct Tag {
  std::string name;
  std::map<std::string, std::string> attrs;
  bool end = false, selfClose = false, skip = false;
};

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Tag parseTag(const std::string& raw) {
  Tag t;
  if (raw.empty() || raw[0] == '?' || raw[0] == '!') {
    t.skip = true;
    return t;
  }
  size_t i = 0;
  if (raw[0] == '/') {
    t.end = true;
    i = 1;
  }
  size_t stop = raw.size();
  if (!t.end && raw.back() == '/') {
    t.selfClose = true;
    stop--;
  }
  size_t b = i;
  while (i < stop && !isXmlSpace(raw[i])) i++;
  t.name = localName(raw.substr(b, i - b));
  while (i < stop) {
    while (i < stop && isXmlSpace(raw[i])) i++;
    size_t nb = i;
    while (i < stop && raw[i] != '=' && !isXmlSpace(raw[i])) i++;
    std::string an = raw.substr(nb, i - nb);
    while (i < stop && isXmlSpace(raw[i])) i++;
    if (i >= stop || raw[i] != '=') {
      if (!an.empty()) t.attrs[localName(an)] = "";
      continue;
    }
    i++;
    while (i < stop && isXmlSpace(raw[i])) i++;
    if (i >= stop) break;
    char q = raw[i];
    std::string val;
    if (q == '"' || q == '\'') {
      size_t e = raw.find(q, i + 1);
      if (e == std::string::npos || e > stop) e = stop;
      val = raw.substr(i + 1, e - i - 1);
      i = e + 1;
    } else {
      size_t vb = i;
      while (i < stop && !isXmlSpace(raw[i])) i++;
      val = raw.substr(vb, i - vb);
    }
    t.attrs[localName(an)] = unescape(val);
  }
  return t;
}

// Reads the raw text of a tag after its "<", quotes respected; false at the
// end of input. Comments and declarations are read to their own end.
bool readTag(Input& in, std::string& raw) {
  raw.clear();
  char quote = 0;
  int c;
  while ((c = in.get()) != -1) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      if (raw.empty() || (raw[0] != '!' && raw[0] != '?')) quote = char(c);
    } else if (c == '>') {
      if (raw.rfind("!--", 0) == 0 && (raw.size() < 5 || raw.compare(raw.size() - 2, 2, "--") != 0)) {
        raw += char(c);
        continue;
      }
      return true;
    }
    raw += char(c);
  }
  return false;
}

}  // namespace

std::vector<ResultSet> parseResultXML(const ByteSource& src, size_t limit, size_t maxBytes) {
  std::vector<ResultSet> sets;
  ResultSet* cur = nullptr;
  std::map<std::string, size_t> index;
  std::vector<Cell> row;
  std::string fieldName, text, raw;
  bool fieldNull = false, inField = false;
  size_t kept = 0, rowBytes = 0;  // cell text kept so far, and in the current row
  bool rowTooBig = false;
  Input in(src);
  int c;
  while ((c = in.get()) != -1) {
    if (c != '<') {
      if (!inField) continue;
      if (kept + rowBytes + text.size() < maxBytes) text += char(c);
      else rowTooBig = true;  // the row can't be kept: its text needn't be either
      continue;
    }
    if (!readTag(in, raw)) break;
    Tag t = parseTag(raw);
    if (t.skip) continue;
    if (!t.end) {
      if (t.name == "resultset") {
        sets.emplace_back();
        cur = &sets.back();
        cur->Statement = t.attrs.count("statement") ? t.attrs["statement"] : "";
        index.clear();
      } else if (t.name == "row") {
        row.assign(cur ? cur->Columns.size() : 0, std::nullopt);
        rowBytes = 0;
        rowTooBig = false;
      } else if (t.name == "field") {
        text.clear();
        fieldName = t.attrs.count("name") ? t.attrs["name"] : "";
        auto nil = t.attrs.find("nil");
        fieldNull = nil != t.attrs.end() && nil->second == "true";
        inField = true;
      }
    }
    if (!(t.end || t.selfClose)) continue;
    if (t.name == "field") {
      if (cur && inField) {
        auto it = index.find(fieldName);
        if (it == index.end()) {
          it = index.emplace(fieldName, cur->Columns.size()).first;
          cur->Columns.push_back(fieldName);
        }
        if (row.size() <= it->second) row.resize(it->second + 1);
        if (!fieldNull) {
          row[it->second] = unescape(text);
          rowBytes += text.size();
        }
      }
      inField = false;
    } else if (t.name == "row" && cur) {
      if (cur->Rows.size() < limit && !rowTooBig && kept + rowBytes <= maxBytes) {
        cur->Rows.push_back(std::move(row));
        kept += rowBytes;
      } else {
        cur->More = true;
      }
      row.clear();
    }
  }
  return sets;
}
