// The text of each PostgreSQL value as the manager shows it: booleans as words,
// bytea in hex, date-times with ±hh:mm offsets, floats in their shortest form.
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json.h"
#include "core/text.h"
#include "databases/pg.h"

std::string pgTypeName(unsigned oid) {
  switch (oid) {
    case 16: return "BOOL";
    case 17: return "BYTEA";
    case 700: return "FLOAT4";
    case 701: return "FLOAT8";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1184: return "TIMESTAMPTZ";
    case 1266: return "TIMETZ";
    default: return "";
  }
}

std::string shortFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1) m += "." + digits.substr(1);
    std::string ex = std::to_string(std::abs(exp));
    if (ex.size() < 2) ex = "0" + ex;
    return sign + m + "e" + (exp < 0 ? "-" : "+") + ex;
  }
  if (exp < 0) return sign + "0." + std::string(size_t(-exp - 1), '0') + digits;
  size_t intLen = size_t(exp) + 1;
  if (digits.size() <= intLen) return sign + digits + std::string(intLen - digits.size(), '0');
  return sign + digits.substr(0, intLen) + "." + digits.substr(intLen);
}

namespace {
bool digitsAt(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The server writes offsets as +01, +05:30 or (for old local times) +00:53:28;
// shown always as ±hh:mm. `from` is where the clock time begins.
std::string withOffset(const std::string& s, size_t from) {
  size_t at = s.find_first_of("+-", from);
  if (at == std::string::npos || !digitsAt(s, at + 1, 2)) return s;
  std::string mm = "00";
  if (at + 3 < s.size()) {
    if (s[at + 3] != ':' || !digitsAt(s, at + 4, 2)) return s;
    mm = s.substr(at + 4, 2);
  }
  return s.substr(0, at + 3) + ":" + mm;
}

// Infinity, BC dates and years past 9999 keep the server's text.
bool plainDate(const std::string& s) {
  return digitsAt(s, 0, 4) && s.size() >= 10 && s[4] == '-' && s.find(" BC") == std::string::npos;
}
}  // namespace

PgValue pgText(const char* v, size_t len, const std::string& typeName) {
  if (!v) return std::nullopt;
  std::string s(v, len);
  if (typeName == "BYTEA") {
    size_t n = 0;
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
    if (!raw) return s;
    static const char* hex = "0123456789abcdef";
    std::string out = "\\x";
    out.reserve(2 + 2 * n);
    for (size_t i = 0; i < n; i++) {
      out += hex[raw[i] >> 4];
      out += hex[raw[i] & 15];
    }
    PQfreemem(raw);
    return out;
  }
  if (typeName == "BOOL") return s == "t" ? "true" : s == "f" ? "false" : s;
  if (typeName == "FLOAT4" || typeName == "FLOAT8") {
    if (s == "NaN") return "NaN";
    if (s == "Infinity") return "+Inf";
    if (s == "-Infinity") return "-Inf";
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    return end && *end == 0 ? shortFloat(d) : s;
  }
  if (typeName == "TIMETZ") return digitsAt(s, 0, 2) ? withOffset(s, 2) : s;
  if (typeName == "TIMESTAMPTZ") return plainDate(s) ? withOffset(s, 10) : s;
  return s;
}

std::string val(const PgValue& p) { return p ? *p : ""; }

nlohmann::ordered_json pgColumnJson(const PgColumn& c) {
  Json j = {{"name", c.Name}, {"type", c.Type}, {"null", c.Null}};
  if (!c.Default.empty()) j["default"] = c.Default;
  if (c.PK) j["pk"] = true;
  if (c.Identity) j["identity"] = true;
  if (!c.Comment.empty()) j["comment"] = c.Comment;
  return j;
}
