// The SMTP catcher's conversation: one accepted connection served to its end,
// every message filed in the mail store instead of being delivered.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// The bounds of one session.
struct SmtpLimits {
  std::chrono::milliseconds deadline{300000};  // from the accept, never extended
  // Bytes of the session that are not message text, over its whole life:
  // commands, and what a message brings past messageCap.
  size_t sessionCap = 27262976;
  // Bytes of one message, counted as SIZE counts them: without the dots
  // added in front of lines that begin with one.
  size_t messageCap = 26214400;
  size_t maxRecipients = 500;                  // per transaction
  size_t lineCap = 1000;                       // one command line with its line ending
};

// Sessions served at once; one more connection is answered 421 and closed.
constexpr int kMaxSmtpSessions = 64;

// Serves the connection `fd` and closes it; messages go to `mailDir`, each
// streamed into its file as it arrives.
void smtpSession(int fd, const std::string& mailDir, const SmtpLimits& limits = {});

// The text with every CR and LF dropped.
std::string noCRLF(std::string_view s);

// The address of a MAIL or RCPT line (trimmed, original case): the text
// between "<" and ">" after the colon, else its first word. False when
// nothing follows the colon.
bool smtpPath(std::string_view line, std::string& path);

// Whether a command line is the start of an HTTP request: a request line
// ("POST / HTTP/1.1") or a header line ("Host: ..."). A web page can make a
// browser send one to the catcher's port.
bool looksLikeHTTP(std::string_view line);

// The SIZE= parameter of a MAIL line; false when it has none that is a number.
// A number too large to hold gives SIZE_MAX.
bool mailSizeParam(std::string_view line, size_t& size);
