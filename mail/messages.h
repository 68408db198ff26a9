// The caught messages as the Mail view, the watcher and the command-line
// client see them: the list of summaries, newest first, and one message taken
// apart into its headers, bodies, attachments and source.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct App;
struct MailHeader;
struct stat;

// One caught message in the list.
struct MailSummary {
  std::string ID;
  std::string From;     // decoded header values
  std::string To;
  std::string Subject;  // "(no subject)" in the list when there is none
  std::string Date;     // local "YYYY-MM-DD hh:mm:ss"
  long long Size = 0;   // bytes of the file
  bool Read = false;
};

// One attachment of an opened message.
struct MailPart {
  std::string Name;  // decoded file name, "attachment" when it has none
  std::string Type;  // lower-case media type without parameters
  long long Size = 0;
  std::string Data;  // the content in base64, only when asked for
};

// One opened message: the summary fields, then what its body holds.
struct MailFull : MailSummary {
  std::vector<std::string> Bcc;  // envelope recipients named in neither To nor Cc
  std::vector<std::pair<std::string, std::string>> Headers;  // [name, decoded value], by name
  std::string Text;
  std::string HTML;
  std::vector<MailPart> Files;
  std::string Raw;  // the source, cut to 200000 bytes
};

constexpr size_t kMailListHeaderBytes = 262144;
constexpr size_t kMailMaxPart = 26214400;
constexpr size_t kMailRawBytes = 200000;

// Every message of the mail folder, newest first; never fails.
std::vector<MailSummary> mailList(const App& a);
// The summary of one message file (`Read` left false) from its header alone,
// and the file's status; false when it can't be opened or isn't a message
// file (isMessageStat).
bool summarizeMessage(const std::string& path, const std::string& id, MailSummary& m, struct stat& st);
// Opens a message and marks it read. Returns "" or "invalid message id" /
// "message not found". With `files` each attachment carries its content.
std::string mailGet(App& a, const std::string& id, bool files, MailFull& out);
// Fills the text, HTML and attachments of `m` from one part and all it holds,
// as far as kMaxPartDepth and kMaxParts (mail/mime.h) reach.
void walkParts(const MailHeader& header, std::string_view body, MailFull& m, bool files);

nlohmann::ordered_json toJson(const MailSummary& m);
// Takes the texts of `m`: pass it moved when it isn't needed afterwards, as
// an opened message's texts may be large.
nlohmann::ordered_json toJson(MailFull m);
nlohmann::ordered_json toJson(const std::vector<MailSummary>& list);
