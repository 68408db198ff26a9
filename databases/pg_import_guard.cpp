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

namespace {

constexpr size_t kWordKeep = 64;  // a statement's words are kept this long
constexpr size_t kTokens = 6;     // SET [SESSION] name = value: the first tokens are enough

bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool tagByte(char c) { return identStart(c) || std::isdigit(static_cast<unsigned char>(c)); }
bool identByte(char c) { return tagByte(c) || c == '$'; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// A boolean setting's value as the server reads it: 1, 0, or -1 for neither.
int settingBool(const std::string& v) {
  auto prefixOf = [&](std::string_view word, size_t least) {
    return v.size() >= least && v.size() <= word.size() && word.substr(0, v.size()) == v;
  };
  if (v == "1" || prefixOf("true", 1) || prefixOf("yes", 1) || prefixOf("on", 2)) return 1;
  if (v == "0" || prefixOf("false", 1) || prefixOf("no", 1) || prefixOf("off", 2)) return 0;
  return -1;
}

}  // namespace

void PgConnectLines::feed(const char* p, size_t n) {
  for (size_t i = 0; i < n && other.empty();) {
    size_t k = unchanging(p + i, n - i);
    if (k == 0) {
      step(p[i++]);
      continue;
    }
    if (state_ == State::BlockComment) commentPrev_ = 0;
    i += k;
  }
}

// How many of the next bytes leave the reading as it is: the long runs of
// text inside strings, quotes, comments and COPY data are passed over whole.
size_t PgConnectLines::unchanging(const char* p, size_t n) const {
  auto upTo = [&](auto stops) {
    size_t i = 0;
    while (i < n && p[i] != '\n' && !stops(p[i])) i++;
    return i;
  };
  switch (state_) {
    case State::Quote:
      if (escaped_ || tokenString_) return 0;
      return upTo([](char c) { return c == '\'' || c == '\\'; });
    case State::Ident: return upTo([](char c) { return c == '"'; });
    case State::Dollar:
      if (match_ >= 0) return 0;
      return upTo([](char c) { return c == '$'; });
    case State::BlockComment: return upTo([](char c) { return c == '*' || c == '/'; });
    case State::LineComment: return upTo([](char) { return false; });
    case State::CopyData:
      if (copyLine_.size() < 4) return 0;
      return upTo([](char) { return false; });
    default: return 0;
  }
}

void PgConnectLines::finish() {
  if (other.empty() && state_ == State::Meta) endMeta();
}

void PgConnectLines::step(char c) {
  switch (state_) {
    case State::Sql: sqlByte(c); break;
    case State::Quote:
    case State::Ident: quoteByte(c); break;
    case State::QuoteEnd:
    case State::IdentEnd: quoteEndByte(c); break;
    case State::Dollar: dollarByte(c); break;
    case State::BlockComment:
    case State::LineComment: commentByte(c); break;
    case State::Meta: metaByte(c); break;
    case State::CopyData: copyByte(c); return;  // counts its own lines
  }
  if (c == '\n') lineEnd();
}

void PgConnectLines::lineEnd() {
  line_++;
  // psql reads each line with the setting the server reported before it.
  stdStrings_ = nextStdStrings_;
  // The data of a COPY ... FROM STDIN follows the line its statement ended on.
  if (copiesAfterLine_ > 0) {
    resume_ = state_;
    state_ = State::CopyData;
    copies_ = copiesAfterLine_;
    copiesAfterLine_ = 0;
    copyLine_.clear();
  }
}

void PgConnectLines::sqlByte(char c) {
  if (opening_ && dollarOpening(c)) return;
  if (pend_) {
    char p = pend_;
    pend_ = 0;
    if (p == '/' && c == '*') {
      state_ = State::BlockComment;
      commentDepth_ = 1;
      commentPrev_ = 0;
      return;
    }
    if (p == '-' && c == '-') {
      state_ = State::LineComment;
      return;
    }
    if (p == '\\') {
      if (c == ';' || c == ':') return;  // "\;" and "\:" put the character into the statement
      state_ = State::Meta;
      meta_ = "\\";
      metaLen_ = 1;
      metaByte(c);
      return;
    }
  }
  bool goesOn = inNumber_ ? std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' : identByte(c);
  if (inWord_ && goesOn) {
    if (word_.size() < kWordKeep) word_ += lower(c);
    return;
  }
  bool escapeString = c == '\'' && inWord_ && word_ == "e";  // E'...'
  if (escapeString) word_.clear();
  endWord();
  if (escapeString) return openQuote(true);
  if (identStart(c) || std::isdigit(static_cast<unsigned char>(c))) {
    inWord_ = true;
    inNumber_ = !identStart(c);
    word_ = std::string(1, lower(c));
    return;
  }
  switch (c) {
    case '\'': return openQuote(!stdStrings_);
    case '"': state_ = State::Ident; return;
    case '$':
      opening_ = true;
      tag_.clear();
      return;
    case '/':
    case '-':
    case '\\': pend_ = c; return;
    case '(': depth_++; return;
    case ')':
      if (depth_ > 0) depth_--;
      return;
    case ';':
      if (depth_ == 0) endStatement();
      return;
    default:
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') token(std::string(1, c));
  }
}

// After a '$' outside a word: true while `c` is part of an opening "$tag$".
bool PgConnectLines::dollarOpening(char c) {
  if (c == '$') {
    opening_ = false;
    state_ = State::Dollar;
    match_ = -1;
    return true;
  }
  if ((tag_.empty() ? identStart(c) : tagByte(c)) && tag_.size() < 256) {
    tag_ += c;
    return true;
  }
  // No dollar quote: the '$' stands alone and what followed it is read again.
  opening_ = false;
  std::string again;
  again.swap(tag_);
  for (char t : again) sqlByte(t);
  return false;
}

void PgConnectLines::dollarByte(char c) {
  if (match_ >= 0) {
    size_t m = size_t(match_);
    if (m == tag_.size() && c == '$') {
      state_ = State::Sql;
      match_ = -1;
      return;
    }
    if (m < tag_.size() && c == tag_[m]) {
      match_++;
      return;
    }
    match_ = -1;
  }
  if (c == '$') match_ = 0;
}

void PgConnectLines::openQuote(bool escapes) {
  state_ = State::Quote;
  escapes_ = escapes;
  escaped_ = false;
  tokenString_ = depth_ == 0 && tokens_.size() < kTokens;
  if (tokenString_) tokens_.push_back("'");
}

void PgConnectLines::quoteByte(char c) {
  if (state_ == State::Ident) {
    if (c == '"') state_ = State::IdentEnd;
    return;
  }
  if (escaped_) {
    escaped_ = false;
  } else if (c == '\\' && escapes_) {
    escaped_ = true;
    return;
  } else if (c == '\'') {
    state_ = State::QuoteEnd;
    sawSpace_ = sawNewline_ = false;
    return;
  }
  if (tokenString_ && tokens_.back().size() < kWordKeep) tokens_.back() += lower(c);
}

// After a closing quote: a doubled quote is one inside the text, and a quote
// on a later line (only white space between) goes on with the same string.
void PgConnectLines::quoteEndByte(char c) {
  if (state_ == State::IdentEnd) {
    if (c == '"') {
      state_ = State::Ident;
      return;
    }
  } else if (c == '\'' && (!sawSpace_ || sawNewline_)) {
    state_ = State::Quote;
    if (!sawSpace_ && tokenString_ && tokens_.back().size() < kWordKeep) tokens_.back() += '\'';
    return;
  } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
    sawSpace_ = true;
    sawNewline_ = sawNewline_ || c == '\n';
    return;
  }
  state_ = State::Sql;
  tokenString_ = false;
  sqlByte(c);
}

// Block comments nest; a line comment ends with its line.
void PgConnectLines::commentByte(char c) {
  if (state_ == State::LineComment) {
    if (c == '\n') state_ = State::Sql;
    return;
  }
  if (commentPrev_ == '/' && c == '*') {
    commentDepth_++;
    commentPrev_ = 0;
  } else if (commentPrev_ == '*' && c == '/') {
    commentPrev_ = 0;
    if (--commentDepth_ == 0) state_ = State::Sql;
  } else {
    commentPrev_ = c;
  }
}

void PgConnectLines::metaByte(char c) {
  if (c == '\n') return endMeta();
  if (++metaLen_ <= kLineKeep) meta_ += c;
}

void PgConnectLines::endMeta() {
  if (metaLen_ <= kLineKeep) {
    std::string db = pgConnectTarget(meta_);
    if (!db.empty() && db != target_) {
      other = db;
      otherLine = line_;
    }
  }
  meta_.clear();
  metaLen_ = 0;
  state_ = State::Sql;
}

// COPY data runs up to a line that is "\." alone.
void PgConnectLines::copyByte(char c) {
  if (c != '\n') {
    if (copyLine_.size() < 4) copyLine_ += c;
    return;
  }
  line_++;
  stdStrings_ = nextStdStrings_;
  if ((copyLine_ == "\\." || copyLine_ == "\\.\r") && --copies_ == 0) state_ = resume_;
  copyLine_.clear();
}

void PgConnectLines::endWord() {
  if (inWord_ && depth_ == 0) {
    if (firstWord_.empty()) firstWord_ = word_;
    if (firstWord_ == "copy" && lastWord_ == "from" && word_ == "stdin") copyIn_ = true;
    lastWord_ = word_;
    token(word_);
  }
  inWord_ = inNumber_ = false;
  word_.clear();
}

void PgConnectLines::token(std::string t) {
  if (depth_ == 0 && tokens_.size() < kTokens) tokens_.push_back(std::move(t));
}

// At a statement's end: a COPY from the input takes the lines after this one,
// and a change of standard_conforming_strings counts from the next line on.
void PgConnectLines::endStatement() {
  if (copyIn_) copiesAfterLine_++;
  const auto& t = tokens_;
  if (t.size() >= 2 && t[0] == "reset" && (t[1] == "standard_conforming_strings" || t[1] == "all"))
    nextStdStrings_ = true;
  bool set = !t.empty() && t[0] == "set";
  size_t i = 1;
  if (i < t.size() && (t[i] == "session" || t[i] == "local")) i++;
  if (set && i + 2 < t.size() && t[i] == "standard_conforming_strings" && (t[i + 1] == "=" || t[i + 1] == "to")) {
    std::string v = t[i + 2];
    if (!v.empty() && v[0] == '\'') v.erase(0, 1);
    int b = v == "default" ? 1 : settingBool(v);
    if (b >= 0) nextStdStrings_ = b == 1;
  }
  tokens_.clear();
  firstWord_.clear();
  lastWord_.clear();
  copyIn_ = false;
}
