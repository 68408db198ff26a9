// The PostgreSQL import guard: psql's \connect lines, read from the file as
// it is spooled, and the database each of them names.
#include <cctype>
#include <string_view>

#include "core/text.h"
#include "databases/import_guard.h"

namespace {

constexpr size_t kLineKeep = 4096;  // a \connect line is short; longer lines are something else

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// One argument of a meta-command as psql reads it: unquoted text up to white
// space, with "double-quoted" parts (a doubled quote for a quote) and
// 'single-quoted' parts (a doubled quote or a backslash escaping) inside.
bool nextArg(std::string_view s, size_t& i, std::string& arg) {
  while (i < s.size() && blank(s[i])) i++;
  if (i >= s.size()) return false;
  arg.clear();
  while (i < s.size() && !blank(s[i])) {
    char q = s[i];
    if (q != '"' && q != '\'') {
      arg += s[i++];
      continue;
    }
    for (i++; i < s.size(); i++) {
      if (q == '\'' && s[i] == '\\' && i + 1 < s.size()) {
        arg += s[++i];
      } else if (s[i] == q) {
        if (i + 1 < s.size() && s[i + 1] == q) arg += s[++i];
        else break;
      } else {
        arg += s[i];
      }
    }
    i++;
  }
  return true;
}

// The database of a postgresql:// address: its path, percent-decoded, or a
// dbname parameter.
std::string uriDatabase(std::string_view uri) {
  std::string_view rest = uri.substr(uri.find("://") + 3);
  size_t q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  rest = rest.substr(0, q);
  size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  for (size_t at = 0; at < query.size();) {
    size_t amp = query.find('&', at);
    std::string_view pair = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    if (pair.substr(0, 7) == "dbname=") path = pair.substr(7);
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  std::string out;
  for (size_t i = 0; i < path.size(); i++) {
    if (path[i] == '%' && i + 2 < path.size() && hexDigitValue(path[i + 1]) >= 0 && hexDigitValue(path[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(path[i + 1]) * 16 + hexDigitValue(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// The dbname of a "key=value ..." connection string, values optionally in
// single quotes with backslash escapes.
std::string conninfoDatabase(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) i++;
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(s.substr(i, eq - i));
    while (!key.empty() && blank(key.back())) key.pop_back();
    i = eq + 1;
    while (i < s.size() && blank(s[i])) i++;
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      for (i++; i < s.size() && s[i] != '\''; i++) {
        if (s[i] == '\\' && i + 1 < s.size()) i++;
        value += s[i];
      }
      i++;
    } else {
      while (i < s.size() && !blank(s[i])) value += s[i++];
    }
    if (key == "dbname") return value.find('=') != std::string::npos ? conninfoDatabase(value) : value;
  }
  return "";
}

}  // namespace

std::string pgConnectTarget(const std::string& line) {
  std::string_view s = line;
  size_t i = 0;
  while (i < s.size() && blank(s[i])) i++;
  s = s.substr(i);
  size_t name = s.substr(0, 8) == "\\connect" ? 8 : s.substr(0, 2) == "\\c" ? 2 : 0;
  if (name == 0 || (s.size() > name && !blank(s[name]))) return "";
  i = name;
  std::string arg;
  if (!nextArg(s, i, arg)) return "";
  if (arg.rfind("-reuse-previous=", 0) == 0 && !nextArg(s, i, arg)) return "";
  if (arg == "-") return "";
  if (arg.rfind("postgresql://", 0) == 0 || arg.rfind("postgres://", 0) == 0) return uriDatabase(arg);
  if (arg.find('=') != std::string::npos) return conninfoDatabase(arg);
  return arg;
}

void PgConnectLines::feed(const char* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (p[i] == '\n') {
      endLine();
      continue;
    }
    if (++len_ <= kLineKeep) head_ += p[i];
  }
}

void PgConnectLines::finish() {
  if (len_ > 0) endLine();
}

void PgConnectLines::endLine() {
  if (len_ <= kLineKeep && other.empty()) {
    std::string db = pgConnectTarget(head_);
    if (!db.empty() && db != target_) {
      other = db;
      otherLine = line_;
    }
  }
  head_.clear();
  len_ = 0;
  line_++;
}
