// Small text helpers shared by every subsystem: trimming, splitting, case, the
// quoted form of a text (the %q of messages) and the time layouts of log lines.
#pragma once
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits at runs of white space, dropping empty words.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);

// The text in double quotes with Go-style escapes: "Say \"hi\"".
std::string quote(std::string_view s);
// A path as one shell word, for a command the user copies: as it is when it
// holds nothing a shell treats apart, else in single quotes.
std::string shellWord(const std::string& s);

// Outside text made harmless for a terminal: C0 controls and DEL as "\x1b",
// C1 controls (U+0080..U+009F) as "\u009b", and each byte that isn't part of
// valid UTF-8 as "\x9b" (terminals in 8-bit mode read a lone 0x80..0x9F as a
// C1 control). Everything else stays, backslashes included, so the result is
// all printable and escaping it again changes nothing. A cell escapes every
// control; a text of lines keeps its line feeds and tabs.
std::string terminalCell(std::string_view s);
std::string terminalLines(std::string_view s);
// How many bytes at the end of `s` start a UTF-8 sequence that isn't complete
// yet (0 to 3): a reader of a growing stream holds them back for the rest.
size_t incompleteUTF8Tail(std::string_view s);
// The text cut to at most `maxBytes` bytes, never inside a UTF-8 character,
// with "…" after it when anything was cut; a shorter text as it is.
std::string cutText(std::string_view s, size_t maxBytes);
// True when the text holds an ASCII control character (NUL to US, or DEL). A
// name from a request that becomes a path, a file name or a program's
// argument must hold none: the system reads it only up to a NUL.
bool hasControlChar(std::string_view s);

// Parses a whole decimal integer; false when the text is not one (or overflows).
bool parseInt64(std::string_view s, long long& out);
// Like parseInt64 but gives 0 for anything that doesn't parse.
long long atoiOrZero(std::string_view s);

// Time layouts, local time: "2006-01-02 15:04:05", "15:04:05", RFC 3339.
std::string formatLocal(std::time_t t, const char* strftimeLayout);
std::string rfc3339Local(std::time_t t);
std::string rfc3339UTC(std::time_t t);

// Builds a configuration file line by line: each << adds one line and its line feed.
struct TextLines {
  std::string text;
  TextLines& operator<<(const std::string& line) {
    text += line;
    text += '\n';
    return *this;
  }
};

// printf into a std::string.
std::string sprintf_(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The value of one hexadecimal digit (either case); -1 for any other character.
int hexDigitValue(char c);
// Bytes as lower-case hexadecimal digits.
std::string hexLower(const unsigned char* p, size_t n);

// Number of characters (UTF-8 code points) in a text, for column widths.
size_t displayWidth(std::string_view s);
