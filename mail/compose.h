// Compose: a message written in the panel, built in memory and sent either to
// the panel's own mail catcher (a test message) or through the user's outgoing
// SMTP server, with a copy kept in the mail store.
#pragma once
#include <ctime>
#include <string>
#include <vector>

struct App;

// One attached file as the page sends it.
struct ComposeFile {
  std::string Name;
  std::string Type;  // may be empty
  std::string Data;  // standard base64, padded
};

// The compose request.
struct ComposeReq {
  std::string From, To, Cc, Bcc;  // address lists split at ",", ";" and line feeds
  std::string Subject;
  std::string Body;
  bool HTML = false;
  bool Real = false;
  std::vector<ComposeFile> Files;
};

// A finished message and its envelope.
struct BuiltMail {
  std::string sender;                   // bare address
  std::vector<std::string> recipients;  // bare addresses of To, Cc and Bcc, in that order
  std::string data;                     // CRLF line ends, not dot-stuffed
};

constexpr const char* kLocalMailDomain = "wendlor.localhost";
constexpr const char* kDefaultSender = "Wendlor Panel <panel@wendlor.localhost>";
constexpr size_t kMaxAttachmentBytes = 25165824;  // 24 MiB decoded, all files together

// The addresses of a list in written form ("Name" <a@b> or <a@b>), or the
// error "<field in %q form> isn't an email address" for the first bad field.
std::string splitAddrs(const std::string& list, std::vector<std::string>& out);
// The bare address of one written address; the text itself when it doesn't parse.
std::string addrOnly(const std::string& written);
// RFC 2047 Q-encoded words in UTF-8 when the text holds anything but printable
// ASCII and tabs (or, with `quotable`, a double quote or backslash), else the text.
std::string encodeHeaderWords(const std::string& text, bool quotable = false);
// Quoted-printable with CRLF line ends and lines of at most 76 characters.
std::string encodeQuotedPrintable(const std::string& text);

// Checks the request and builds the message from `sender` (one written
// address). `now` stands in the Date header. "" or the error text.
std::string buildMessage(const ComposeReq& req, const std::string& sender, std::time_t now, BuiltMail& out);
// Builds and sends the message as the request says; "" or the error text.
std::string mailCompose(App& a, const ComposeReq& req);
