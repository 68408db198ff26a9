// The MariaDB import guard: a reader of the mariadb client's batch input that
// follows the client's own rules closely enough to know where each statement
// starts and ends and which of them leave the target database.
#include <cctype>
#include <cstring>
#include <string_view>

#include "core/text.h"
#include "databases/import_guard.h"
#include "databases/mariadb_runner.h"

namespace {

constexpr size_t kHoldMax = 64 * 1024;  // the most of one statement's start held back
constexpr size_t kHeadMax = 4096;       // the most of its text kept to judge it
constexpr size_t kLineMax = 64 * 1024;  // a line that may be one of the client's commands
constexpr size_t kArgLook = 520;        // the client copies at most 512 bytes for a command

// White space as the client's character set has it.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool wordByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}
bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The client's own commands: the long name, the short form's character, and
// whether it takes arguments (which it then removes up to the delimiter).
struct ClientCommand {
  const char* name;
  char ch;
  bool params;
};
constexpr ClientCommand kCommands[] = {
    {"?", '?', true},        {"charset", 'C', true},  {"clear", 'c', false},    {"connect", 'r', true},
    {"delimiter", 'd', true}, {"edit", 'e', false},   {"ego", 'G', false},      {"exit", 'q', false},
    {"go", 'g', false},      {"help", 'h', true},     {"nopager", 'n', false},  {"notee", 't', false},
    {"nowarning", 'w', false}, {"pager", 'P', true},  {"print", 'p', false},    {"prompt", 'R', true},
    {"quit", 'q', false},    {"rehash", '#', false},  {"sandbox", '-', false},  {"source", '.', true},
    {"status", 's', false},  {"system", '!', true},   {"tee", 'T', true},       {"use", 'u', true},
    {"warnings", 'W', false},
};

const ClientCommand* commandNamed(std::string_view word) {
  for (auto& c : kCommands)
    if (sameWord(word, c.name)) return &c;
  return nullptr;
}
const ClientCommand* commandOf(char ch) {
  for (auto& c : kCommands)
    if (c.ch == ch) return &c;
  return nullptr;
}

// The client's argument reader. `text` starts at the command (its name, or
// its backslash form when `shortForm`); the client copies at most `copy`
// bytes of it first. An unquoted argument ends at a space; a quoted one at
// its closing quote, doubled quotes and backslashes (not in backticks)
// escaping. `settled`: nothing that follows `text` can change the argument.
struct ClientArg {
  bool found = false;
  bool settled = false;
  std::string text;
};

ClientArg clientArg(std::string_view text, bool shortForm, size_t copy, bool complete = true) {
  ClientArg a;
  bool cut = text.size() >= copy;
  text = text.substr(0, copy);
  a.settled = complete || cut;
  size_t i = 0;
  while (i < text.size() && space(text[i])) i++;
  if (shortForm) i += 2;
  else
    while (i < text.size() && !space(text[i])) i++;
  if (i >= text.size()) return a;
  while (i < text.size() && space(text[i])) i++;
  char q = 0;
  if (i < text.size() && (text[i] == '\'' || text[i] == '"' || text[i] == '`')) q = text[i++];
  bool closed = false;
  for (; i < text.size(); i++) {
    char c = text[i];
    bool more = i + 1 < text.size();
    bool escape = shortForm ? (c == '\\' && more)
                            : ((c == '\\' && more && q != '`') || (q && c == q && more && text[i + 1] == q));
    if (escape) {
      a.text += text[++i];
      continue;
    }
    if (c == (q ? q : ' ')) {
      closed = true;
      // A closing quote at the very end may yet be the first of a doubled one.
      if (!q || more) a.settled = true;
      break;
    }
    a.text += c;
  }
  a.found = !a.text.empty() && (!q || closed);
  return a;
}

// The client's delimiter command takes its argument unless it holds a
// backslash, and keeps at most 15 bytes of it.
void setDelimiter(std::string& delim, const ClientArg& arg) {
  if (arg.found && arg.text.find('\\') == std::string::npos) delim = arg.text.substr(0, 15);
}

bool isDelimiterCommand(std::string_view s) { return s.size() >= 9 && sameWord(s.substr(0, 9), "delimiter"); }

// ---- How the server reads the start of a statement ----

// One token of a statement's start: a word, a quoted name or text, or one
// other character. Executable comments' markers count as white space.
struct Token {
  enum Kind { Word, Quoted, Other, End, Partial } kind = End;
  std::string text;
};

Token nextToken(std::string_view s, size_t& i, bool complete) {
  for (;;) {
    while (i < s.size() && space(s[i])) i++;
    if (s.compare(i, 3, "/*!") == 0 || s.compare(i, 4, "/*M!") == 0) {
      i += s[i + 2] == '!' ? 3 : 4;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
      continue;
    }
    if (s.compare(i, 2, "*/") == 0) {
      i += 2;
      continue;
    }
    break;
  }
  Token t;
  if (!complete) {  // the start of a comment's marker that is still arriving
    std::string_view rest = s.substr(i);
    for (std::string_view marker : {"/*!", "/*M!", "*/"})
      if (rest.size() < marker.size() && marker.substr(0, rest.size()) == rest) {
        t.kind = Token::Partial;
        return t;
      }
  }
  if (i >= s.size()) {
    t.kind = complete ? Token::End : Token::Partial;
    return t;
  }
  char c = s[i];
  if (wordByte(c)) {
    while (i < s.size() && wordByte(s[i])) t.text += s[i++];
    t.kind = i < s.size() || complete ? Token::Word : Token::Partial;
    return t;
  }
  if (c == '\'' || c == '"' || c == '`') {
    i++;
    for (; i < s.size(); i++) {
      if (s[i] == '\\' && c != '`' && i + 1 < s.size()) {
        t.text += s[++i];
        continue;
      }
      if (s[i] == c) {
        if (i + 1 < s.size() && s[i + 1] == c) {
          t.text += s[++i];
          continue;
        }
        if (i + 1 == s.size() && !complete) break;  // a doubled quote may follow
        i++;
        t.kind = Token::Quoted;
        return t;
      }
      t.text += s[i];
    }
    t.kind = complete ? Token::Quoted : Token::Partial;
    return t;
  }
  t.text = std::string(1, c);
  i++;
  t.kind = Token::Other;
  return t;
}

// What the start of a statement does to databases: nothing known yet, nothing
// (Fine), or it names a database (USE, CREATE or DROP DATABASE).
struct Judgement {
  enum Kind { Open, Fine, Names } kind = Open;
  std::string name;
};

Judgement names(const Token& t) {
  if (t.kind == Token::Partial) return {};
  if (t.kind == Token::End) return {Judgement::Fine, ""};
  return {Judgement::Names, t.text};
}

// The name after CREATE/DROP DATABASE, past IF [NOT] EXISTS.
Judgement databaseName(std::string_view s, size_t i, bool complete, bool create) {
  Token t = nextToken(s, i, complete);
  if (t.kind == Token::Word && sameWord(t.text, "IF")) {
    size_t j = i;
    Token a = nextToken(s, j, complete);
    if (a.kind == Token::Partial) return {};
    bool guard = create ? a.kind == Token::Word && sameWord(a.text, "NOT") : a.kind == Token::Word && sameWord(a.text, "EXISTS");
    if (guard && create) {
      Token b = nextToken(s, j, complete);
      if (b.kind == Token::Partial) return {};
      guard = b.kind == Token::Word && sameWord(b.text, "EXISTS");
    }
    if (guard) return names(nextToken(s, j, complete));
  }
  return names(t);
}

Judgement serverReading(std::string_view s, bool complete) {
  size_t i = 0;
  Token t = nextToken(s, i, complete);
  if (t.kind == Token::Partial) return t.text.size() > 6 ? Judgement{Judgement::Fine, ""} : Judgement{};
  if (t.kind != Token::Word) return {Judgement::Fine, ""};
  auto isDatabase = [](const Token& k) {
    return k.kind == Token::Word && (sameWord(k.text, "DATABASE") || sameWord(k.text, "SCHEMA"));
  };
  if (sameWord(t.text, "USE")) return names(nextToken(s, i, complete));
  bool create = sameWord(t.text, "CREATE");
  if (!create && !sameWord(t.text, "DROP")) return {Judgement::Fine, ""};
  Token k = nextToken(s, i, complete);
  if (k.kind == Token::Partial) return {};
  if (create && k.kind == Token::Word && sameWord(k.text, "OR")) {
    Token r = nextToken(s, i, complete);
    if (r.kind == Token::Partial) return {};
    if (r.kind != Token::Word || !sameWord(r.text, "REPLACE")) return {Judgement::Fine, ""};
    k = nextToken(s, i, complete);
    if (k.kind == Token::Partial) return {};
  }
  if (!isDatabase(k)) return {Judgement::Fine, ""};
  return databaseName(s, i, complete, create);
}

// The client's reading of a whole statement: its use and connect commands
// (when the statement's first word names one) take the database from their
// argument.
Judgement clientReading(std::string_view s, bool complete) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  size_t end = s.find_first_of(" \t");
  if (end == std::string_view::npos) {
    if (!complete) return s.size() > 9 ? Judgement{Judgement::Fine, ""} : Judgement{};
    return {Judgement::Fine, ""};  // no argument: use fails, connect keeps the database
  }
  std::string_view word = s.substr(0, end);
  bool use = sameWord(word, "use");
  if (!use && !sameWord(word, "connect")) return {Judgement::Fine, ""};
  ClientArg arg = clientArg(s, false, use ? 512 : 254, complete);
  if (!arg.settled) return {};
  if (!arg.found) return {Judgement::Fine, ""};
  return {Judgement::Names, arg.text};
}

}  // namespace

std::string otherDatabaseText(const std::string& other, const std::string& target, uint64_t line) {
  std::string name = dbNameOK(other) ? other : quote(other);
  return sprintf_("this file restores the database %s, not %s (line %llu names it); the import stopped before that "
                  "statement. Import it into %s, or remove the lines that name %s from it.",
                  name.c_str(), target.c_str(), static_cast<unsigned long long>(line), name.c_str(), name.c_str());
}

MariaImportGuard::MariaImportGuard(std::string target) : target_(std::move(target)) {}

void MariaImportGuard::feed(const char* p, size_t n, std::string& out) {
  if (done_) return;
  buf_.append(p, n);
  while (!done_ && step()) {
  }
  emit(out);
}

void MariaImportGuard::finish(std::string& out) {
  if (done_) return;
  eof_ = true;
  while (!done_ && step()) {
  }
  // In batch mode the client runs what is left in its buffer at the end.
  if (!done_ && !empty_) endStatement(false);
  emit(out);
  done_ = true;
}

void MariaImportGuard::emit(std::string& out) {
  if (done_ && !refusal_.empty()) {
    if (!tail_.empty() || !buf_.empty()) {
      out += tail_;
      tail_.clear();
    }
    buf_.clear();
    return;
  }
  size_t upTo = std::min(pos_, hold_);
  out.append(buf_, 0, upTo);
  buf_.erase(0, upTo);
  pos_ -= upTo;
  if (hold_ != std::string::npos) hold_ -= upTo;
}

void MariaImportGuard::refuse(size_t cut, std::string why, bool clearClient) {
  // The bytes before the cut go; the client's half-read statement, if any, is
  // cleared so that the end of its input doesn't run it.
  tail_ = buf_.substr(0, cut);
  if (clearClient) tail_ += "\\c\n";
  refusal_ = std::move(why);
  done_ = true;
}

void MariaImportGuard::refuseName(const std::string& name, uint64_t line, size_t cut, bool clearClient) {
  refuse(cut, otherDatabaseText(name, target_, line), clearClient);
}

// The byte k places ahead, as the client sees its line: 0 past the line's end.
char MariaImportGuard::at(size_t k) const {
  for (size_t j = 1; j <= k; j++)
    if (pos_ + j >= buf_.size() || buf_[pos_ + j] == '\n') return 0;
  return buf_[pos_ + k];
}

// Whether the k bytes after the current one are known (or the line or file ends before).
bool MariaImportGuard::sees(size_t k) const {
  if (eof_ || pos_ + k < buf_.size()) return true;
  for (size_t j = 1; j <= k; j++) {
    if (pos_ + j >= buf_.size()) return false;
    if (buf_[pos_ + j] == '\n') return true;
  }
  return true;
}

bool MariaImportGuard::delimiterHere() const {
  for (size_t j = 0; j < delim_.size(); j++)
    if (pos_ + j >= buf_.size() || buf_[pos_ + j] == '\n' || buf_[pos_ + j] != delim_[j]) return false;
  return true;
}

// Reads as far as the bytes at hand allow; false when it needs more.
bool MariaImportGuard::step() {
  if (hold_ != std::string::npos && pos_ - hold_ > kHoldMax) {
    refuse(hold_,
           sprintf_("the statement at line %llu is too long to check before it runs",
                    static_cast<unsigned long long>(holdLine_)),
           false);
    return false;
  }
  if (pos_ >= buf_.size()) return false;
  if (!started_) {
    // The client drops a UTF-8 byte order mark at the very start.
    if (!sees(2)) return false;
    started_ = true;
    if (buf_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) pos_ += 3;
    return true;
  }
  char c = buf_[pos_];
  if (c == '\n') {
    atLineEnd();
    pos_++;
    return true;
  }
  if (lineStart_) {
    if (!empty_ || mlComment_) lineStart_ = false;
    else if (space(c)) {
      pos_++;
      return true;
    } else {
      return lineLevelCommand();
    }
  }
  if (lineComment_) {
    const void* nl = memchr(buf_.data() + pos_, '\n', buf_.size() - pos_);
    pos_ = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) : buf_.size();
    return true;
  }
  if (skip_ == Skip::ToDelimiter) {
    if (!sees(delim_.size())) return false;
    if (delimiterHere()) {
      pos_ += delim_.size();
      skip_ = Skip::None;
    } else {
      pos_++;
    }
    return true;
  }
  if (skip_ == Skip::ToCommentEnd) {
    if (!sees(1)) return false;
    if (c == '*' && at(1) == '/') skip_ = Skip::None;
    else pos_++;
    return true;
  }
  if (empty_ && space(c)) {  // white space before a statement is dropped
    pos_++;
    return true;
  }
  if (inString_ && !mlComment_ && verdict_ != Verdict::Open && lineOut_.size() >= 9) {
    // The bulk of a string: no rule looks at its bytes but the quote, a
    // backslash and the line's end.
    size_t i = pos_;
    while (i < buf_.size() && buf_[i] != inString_ && buf_[i] != '\\' && buf_[i] != '\n') i++;
    if (i > pos_) {
      if (head_.size() < kHeadMax) head_.append(buf_, pos_, std::min(i - pos_, kHeadMax - head_.size()));
      needSpace_ = false;
      pos_ = i;
      return true;
    }
  }
  if (!sees(std::max<size_t>(3, delim_.size()))) return false;
  if (!mlComment_ && c == '\\' && inString_ != '`') {
    char next = at(1);
    if (next == 0) {  // a backslash ends the line
      pos_++;
      return true;
    }
    if (inString_ || next == 'N') {
      output(c);
      if (done_) return false;
      pos_++;
      output(next);
      pos_++;
      return true;
    }
    return backslashCommand(next);
  }
  if (!mlComment_ && !inString_ && delimiterHere()) {
    pos_ += delim_.size();
    endStatement(true);
    return true;
  }
  if (!mlComment_ && !inString_ &&
      (c == '#' || (c == '-' && at(1) == '-' && (at(2) == 0 || space(at(2)) || empty_)))) {
    lineComment_ = true;
    return true;
  }
  if (!inString_ && c == '/' && at(1) == '*' && !(at(2) == '!' || (at(2) == 'M' && at(3) == '!'))) {
    mlComment_ = true;
    lineOut_.clear();
    pos_ += 2;
    return true;
  }
  if (mlComment_ && !ssComment_ && c == '*' && at(1) == '/') {
    mlComment_ = false;
    needSpace_ = true;
    pos_ += 2;
    return true;
  }
  if (!inString_ && c == '/' && at(1) == '*' && at(2) == '!') ssComment_ = true;
  else if (!inString_ && ssComment_ && c == '*' && at(1) == '/') ssComment_ = false;
  if (c == inString_) inString_ = 0;
  else if (!mlComment_ && !inString_ && (c == '\'' || c == '"' || c == '`')) inString_ = c;
  if (!mlComment_) output(c);
  if (!done_) pos_++;
  return !done_;
}

// A line that starts while the client's buffer is empty may be one of its
// commands as a whole (use db, connect db, delimiter ;;), which ends with the
// line rather than at a delimiter.
bool MariaImportGuard::lineLevelCommand() {
  size_t wordEnd = pos_;
  while (wordEnd < buf_.size() && buf_[wordEnd] != ' ' && buf_[wordEnd] != '\t' && buf_[wordEnd] != '\n' &&
         wordEnd - pos_ <= 9)
    wordEnd++;
  if (wordEnd >= buf_.size() && !eof_) return false;
  const ClientCommand* cmd = commandNamed(std::string_view(buf_).substr(pos_, wordEnd - pos_));
  if (!cmd) {
    lineStart_ = false;
    return true;
  }
  size_t nl = buf_.find('\n', pos_);
  if (nl == std::string::npos) {
    if (buf_.size() - pos_ > kLineMax) {
      refuse(pos_, sprintf_("line %llu starts with the client command %s and is too long to check",
                            static_cast<unsigned long long>(line_), cmd->name),
             false);
      return false;
    }
    if (!eof_) return false;
    nl = buf_.size();
  }
  std::string_view line = std::string_view(buf_).substr(pos_, nl - pos_);
  lineStart_ = false;
  // The client takes the line as a command only when it holds no \g and no
  // delimiter (but for DELIMITER itself), and arguments only where allowed.
  if (line.find("\\g") != std::string_view::npos ||
      (line.find(delim_) != std::string_view::npos && !isDelimiterCommand(line)))
    return true;
  size_t end = line.find_first_of(" \t");
  bool hasArgs = false;
  if (end != std::string_view::npos)
    for (size_t i = end; i < line.size(); i++) hasArgs = hasArgs || !space(line[i]);
  if (hasArgs && !(cmd->params && clientArg(line, false, line.size()).found)) return true;
  if (cmd->ch == 'u' || cmd->ch == 'r') {
    ClientArg arg = clientArg(line, false, cmd->ch == 'u' ? 512 : 254);
    if (arg.found && arg.text != target_) {
      refuseName(arg.text, line_, pos_, false);
      return false;
    }
  } else if (cmd->ch == 'd') {
    setDelimiter(delim_, clientArg(line, false, 255));
  }
  pos_ = nl;  // the whole line was the command
  return true;
}

bool MariaImportGuard::backslashCommand(char ch) {
  const ClientCommand* cmd = commandOf(ch);
  if (!cmd) {  // an unknown command stays in the text (and ends the client's run)
    output('\\');
    if (done_) return true;
    pos_++;
    output(ch);
    if (!done_) pos_++;
    return true;
  }
  if (cmd->params && (ch == 'u' || ch == 'r' || ch == 'd')) {
    size_t nl = buf_.find('\n', pos_);
    size_t have = (nl == std::string::npos ? buf_.size() : nl) - pos_;
    if (nl == std::string::npos && have < kArgLook && !eof_) return false;  // wait for the argument
    std::string_view text = std::string_view(buf_).substr(pos_, have);
    if (ch == 'd') {
      setDelimiter(delim_, clientArg(text, true, 255));
    } else if (ClientArg arg = clientArg(text, true, ch == 'u' ? 512 : 254); arg.found && arg.text != target_) {
      // Held bytes of this statement can go unsent; else the client's buffer is cleared.
      if (hold_ != std::string::npos) refuseName(arg.text, holdLine_, hold_, false);
      else refuseName(arg.text, line_, pos_, !empty_);
      return true;
    }
  }
  pos_ += 2;
  if (ch == 'g' || ch == 'G') endStatement(false);
  else if (ch == 'c') clearStatement();
  else if (cmd->params) skip_ = ssComment_ ? Skip::ToCommentEnd : Skip::ToDelimiter;
  lineOut_.clear();
  return true;
}

// One byte the client adds to its buffer of the statement.
void MariaImportGuard::output(char c) {
  if (empty_) {
    empty_ = false;
    head_.clear();
    hold_ = pos_;
    holdLine_ = line_;
    verdict_ = Verdict::Open;
  }
  if (head_.size() < kHeadMax) {
    if (needSpace_ && !space(c)) head_ += ' ';
    head_ += c;
  }
  if (lineOut_.size() < 9) lineOut_ += c;
  needSpace_ = false;
  if (verdict_ == Verdict::Open) {
    judge(false);
    if (!done_ && verdict_ == Verdict::Open && head_.size() >= kHeadMax)
      refuse(hold_,
             sprintf_("the statement at line %llu is too long to check before it runs",
                      static_cast<unsigned long long>(holdLine_)),
             false);
  }
}

void MariaImportGuard::atLineEnd() {
  // The client ends a line of a statement with a line feed in its buffer.
  if (!empty_ && !mlComment_ && (!isDelimiterCommand(lineOut_) || inString_)) {
    if (head_.size() < kHeadMax) head_ += '\n';
    if (verdict_ == Verdict::Open) judge(false);
  }
  lineComment_ = ssComment_ = needSpace_ = false;
  skip_ = Skip::None;
  lineStart_ = true;
  lineOut_.clear();
  line_++;
}

// Weighs the statement's start as the client and as the server read it.
void MariaImportGuard::judge(bool complete) {
  Judgement server = serverReading(head_, complete);
  Judgement client = clientReading(head_, complete);
  for (auto* j : {&server, &client})
    if (j->kind == Judgement::Names && j->name != target_) {
      refuseName(j->name, holdLine_, hold_, false);
      return;
    }
  if (server.kind != Judgement::Open && client.kind != Judgement::Open) {
    verdict_ = Verdict::Fine;
    hold_ = std::string::npos;
  }
}

void MariaImportGuard::endStatement(bool byDelimiter) {
  if (empty_) return;
  if (verdict_ == Verdict::Open) judge(true);
  if (done_) return;
  // A statement whose first word is DELIMITER is the client's command.
  std::string_view text = head_;
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  if (byDelimiter && isDelimiterCommand(text) && text.find("\\g") == std::string::npos &&
      text.find(delim_) == std::string::npos && text.find_first_of(" \t") == 9)
    setDelimiter(delim_, clientArg(text, false, 255));
  clearStatement();
}

void MariaImportGuard::clearStatement() {
  empty_ = true;
  lineOut_.clear();
  head_.clear();
  hold_ = std::string::npos;
  verdict_ = Verdict::Fine;
}
