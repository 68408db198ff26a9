// Keeps an imported SQL file inside the database it is imported into. The
// panel's own backups create and select their own database, so a backup of
// one database imported into another would be replayed into the original.
// The guards read the file as it streams and stop it at the first statement
// that would switch to, create or drop another database.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The refusal: the file names `other` at `line`; the import was into `target`.
// It ends with what the user can do about it.
std::string otherDatabaseText(const std::string& other, const std::string& target, uint64_t line);

// Stands between the upload and the mariadb client's standard input. It reads
// the text the way the client does in batch mode (strings, comments,
// executable comments, DELIMITER, the client's own commands) and the way the
// server then reads each statement, and holds back the start of a statement
// until it knows the statement doesn't leave the target database. Memory is
// bounded: a statement start held longer than 64 KiB is refused.
//
// Not covered: a file that changes sql_mode to NO_BACKSLASH_ESCAPES or
// ANSI_QUOTES, or the client's character set to one whose characters can hold
// a backslash, is still read with the default rules; statements that name
// another database's tables (blog.posts) are not looked at.
struct MariaImportGuard {
  explicit MariaImportGuard(std::string target);

  // Takes the next piece of the file and appends to `out` what may reach the
  // client now. Once refused, `out` got the last bytes to send (which leave
  // the client's buffer empty) and every later piece is ignored.
  void feed(const char* p, size_t n, std::string& out);
  // The file ended: appends the rest, unless the end refuses it.
  void finish(std::string& out);

  bool refused() const { return !refusal_.empty(); }
  // Why it was refused ("" while it wasn't).
  const std::string& refusal() const { return refusal_; }

 private:
  enum class Verdict { Open, Fine };
  bool step();
  bool lineLevelCommand();
  void atLineEnd();
  bool backslashCommand(char cmd);
  void output(char c);
  void endStatement(bool byDelimiter);
  void clearStatement();
  void judge(bool complete);
  void refuse(size_t cut, std::string why, bool clearClient);
  void refuseName(const std::string& name, uint64_t line, size_t cut, bool clearClient);
  void emit(std::string& out);
  char at(size_t k) const;
  bool sees(size_t k) const;
  bool delimiterHere() const;

  std::string target_;
  std::string buf_;  // bytes taken but not yet passed on
  size_t pos_ = 0;   // the next byte to read in buf_
  size_t hold_ = std::string::npos;  // start of the held statement in buf_
  bool eof_ = false, done_ = false, started_ = false;
  std::string refusal_, tail_;  // tail_: what follows the last bytes on refusal

  // The client's reading state.
  std::string delim_ = ";";
  char inString_ = 0;
  bool mlComment_ = false, ssComment_ = false, lineComment_ = false, needSpace_ = false;
  bool lineStart_ = true, empty_ = true;
  enum class Skip { None, ToDelimiter, ToCommentEnd } skip_ = Skip::None;
  std::string head_;     // the client's buffer of this statement, its first bytes
  std::string lineOut_;  // the first bytes this line added to it
  Verdict verdict_ = Verdict::Fine;
  uint64_t line_ = 1, holdLine_ = 1;
};

// Finds psql's \connect (\c) commands in a file streamed to psql. The panel
// runs psql restricted, which refuses every meta-command, so these can never
// switch databases; this only lets the import say which database the file
// was made for, before any of it runs.
//
// It reads the file as psql does: a backslash starts a meta-command (which
// runs to the end of its line) only outside quoted strings and identifiers,
// dollar quotes and comments, and the lines after a COPY ... FROM STDIN up to
// "\." are data. Strings follow standard_conforming_strings as the file sets
// it. Memory is bounded: a meta-command line longer than 4 KiB is let pass.
//
// Not covered: client encodings whose characters can hold a backslash byte,
// \if blocks, and the SQL after a meta-command's "\\" on the same line.
struct PgConnectLines {
  explicit PgConnectLines(std::string target) : target_(std::move(target)) {}
  void feed(const char* p, size_t n);
  void finish();
  // The first other database a \connect command names, and its line ("" when none).
  std::string other;
  uint64_t otherLine = 0;

 private:
  enum class State { Sql, Quote, QuoteEnd, Ident, IdentEnd, Dollar, BlockComment, LineComment, Meta, CopyData };
  size_t unchanging(const char* p, size_t n) const;
  void step(char c);
  void sqlByte(char c);
  void quoteByte(char c);
  void quoteEndByte(char c);
  void dollarByte(char c);
  void commentByte(char c);
  void metaByte(char c);
  void copyByte(char c);
  bool dollarOpening(char c);
  void openQuote(bool escapes);
  void endWord();
  void token(std::string t);
  void endStatement();
  void endMeta();
  void lineEnd();

  std::string target_;
  State state_ = State::Sql;
  uint64_t line_ = 1;
  char pend_ = 0;  // a '/', '-' or '\\' that the next byte may make a comment or a meta-command

  // The statement being read: its words outside parentheses, enough of them
  // to see COPY ... FROM STDIN and SET standard_conforming_strings.
  std::string word_;
  bool inWord_ = false, inNumber_ = false;
  std::string firstWord_, lastWord_;
  std::vector<std::string> tokens_;
  int depth_ = 0;
  bool copyIn_ = false;
  int copiesAfterLine_ = 0;  // COPY ... FROM STDIN statements ended on this line

  // Strings: whether backslashes escape in plain ones, now and from the next line.
  bool stdStrings_ = true, nextStdStrings_ = true;
  bool escapes_ = false, escaped_ = false, sawSpace_ = false, sawNewline_ = false;
  bool tokenString_ = false;

  std::string tag_;      // a dollar quote's tag
  bool opening_ = false;  // reading the tag of an opening "$tag$"
  long match_ = -1;       // in a dollar quote: tag bytes matched after a '$', -1 when none
  int commentDepth_ = 0;
  char commentPrev_ = 0;

  std::string meta_;  // the meta-command from its backslash, at most 4 KiB kept
  size_t metaLen_ = 0;
  State resume_ = State::Sql;  // the state the line after a COPY's data goes on in
  int copies_ = 0;             // COPY data blocks still to read
  std::string copyLine_;       // the first bytes of a data line
};

// The database a psql \connect line names: "" for a line that isn't one or
// that keeps the current database.
std::string pgConnectTarget(const std::string& line);
