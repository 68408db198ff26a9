// The mail store: every caught message is one .eml file in <root>/mail, and
// the ids of the messages the user has opened sit beside them in .read.json.
// The folder itself is the store; nothing indexes it.
#pragma once
#include <set>
#include <string>
#include <vector>

struct App;

std::string mailDir(const App& a);

// Stores `data` as <dir>/<id>.eml (mode 0644), creating the folder when needed.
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
// The ids of a folder's messages: each entry that is not a folder and whose
// name ends in ".eml", less that ending; in no particular order.
std::vector<std::string> mailIds(const std::string& dir);

// Replaces the read state with `ids`.
void saveReadSet(App& a, const std::set<std::string>& ids);
// Adds `ids` to the read state. The state is read, changed and written under
// one lock, so marks made at the same moment are never lost.
void markRead(App& a, const std::vector<std::string>& ids);
