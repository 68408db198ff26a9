// The mail store: every caught message is one .eml file in <root>/mail, and
// the ids of the messages the user has opened sit beside them in .read.json.
// The folder itself is the store; nothing indexes it.
#pragma once
#include <cstddef>
#include <set>
#include <string>
#include <vector>

struct App;
struct stat;

std::string mailDir(const App& a);

// Stores `data` as <dir>/<id>.eml, creating the folder when needed; the
// folder's and the file's modes are those of mail/mail_folder.h.
// Returns "" and sets `id`, or the error of the write.
std::string saveMail(const std::string& dir, const std::string& data, std::string& id);

// A message filed as it arrives: written to a hidden temporary file in the
// mail folder (never through a link) in large pieces, and given its id and
// its .eml name only by commit(), so a listing never sees it half written.
// Dropped (the temporary file removed) unless committed.
struct MailWriter {
  explicit MailWriter(std::string dir) : dir_(std::move(dir)) {}
  ~MailWriter() { abort(); }
  MailWriter(const MailWriter&) = delete;
  MailWriter& operator=(const MailWriter&) = delete;

  // Creates the folder and the temporary file; "" or the error.
  std::string begin();
  void write(const char* data, size_t len);
  void write(const std::string& s) { write(s.data(), s.size()); }
  // Puts the message in place under a fresh id; "" and `id`, or the error.
  std::string commit(std::string& id);
  void abort();

 private:
  void flush();
  std::string dir_, tmp_, pending_, err_;
  int fd_ = -1;
};
// A fresh id: nanoseconds since 1970 in decimal, "-", 8 random hexadecimal digits.
std::string newMailId();
// Whether an id may be opened or deleted: not empty, and no control character,
// "/", "\" or ".", so that it always names a file inside the mail folder.
bool validMailId(const std::string& id);
// Whether the entry `name` of the open mail folder `dirFd` is a message file:
// a regular file itself, not a link, FIFO, device or folder, and no larger
// than a message the panel would open (kMailFileBytes). The web server's
// account may put anything here, and opening some of those would block the
// panel. `type` is the entry's type from readdir (DT_UNKNOWN: looked up).
bool isMessageFile(int dirFd, const char* name, unsigned char type);
// The same for what lstat or fstat showed of an entry.
bool isMessageStat(const struct stat& st);
// The ids of a folder's messages: each message file whose name ends in
// ".eml", less that ending; in no particular order.
std::vector<std::string> mailIds(const std::string& dir);
// The most read of a message opened whole: the catcher's 25 MiB with its
// envelope lines, or the kept copy of a composed message whose 24 MiB of
// attachments are in base64, with room to spare.
constexpr size_t kMailFileBytes = size_t(64) << 20;
// The most read of the read state: over 200,000 ids.
constexpr size_t kReadStateBytes = size_t(8) << 20;

// Replaces the read state with `ids`; "" or the error of the write.
std::string saveReadSet(App& a, const std::set<std::string>& ids);
// Adds `ids` to the read state. The state is read, changed and written under
// one lock, so marks made at the same moment are never lost. "" when saved
// (or nothing was new), else the error of the write.
std::string markRead(App& a, const std::vector<std::string>& ids);
