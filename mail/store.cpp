#include "mail/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "mail/mail.h"
#include "mail/mail_folder.h"

namespace {

// Serialises every change of the read state within the panel.
std::mutex& readStateLock() {
  static std::mutex mu;
  return mu;
}

std::string readStatePath(const App& a) { return joinPath(mailDir(a), ".read.json"); }

std::string randomHex8() {
  unsigned char b[4] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  return sprintf_("%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
}

std::string writeReadSet(const App& a, const std::set<std::string>& ids) {
  // The set is in byte order already: written id by id, with no map of its own.
  std::string text = "{";
  for (auto& id : ids) {
    if (text.size() > 1) text += ',';
    text += nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += ":true";
  }
  text += '}';
  std::string dir = mailDir(a);
  prepareMailFolder(dir);
  // Its own mode, never one taken from whatever another account put in its place.
  return writeFileAtomic(readStatePath(a), text, mailFileMode(dir), false);
}

// Takes the ids marked true in the read state as the parser meets them, so
// that the file is read in one pass however many ids it holds. As with the
// whole document, the last value of a repeated id counts.
struct ReadMarks : nlohmann::json_sax<nlohmann::json> {
  std::set<std::string> ids;
  bool isObject = false;
  int depth = 0;
  std::string id;

  // A value of the top object other than true leaves its id unmarked.
  bool value(bool marked) {
    if (depth != 1) return true;
    if (!marked) ids.erase(id);
    else ids.insert(ids.end(), id);  // the file lists its ids in order
    return true;
  }
  bool null() override { return value(false); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t&) override { return value(false); }
  bool binary(binary_t&) override { return value(false); }
  bool start_object(std::size_t) override {
    if (depth == 0) isObject = true;
    value(false);
    depth++;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) id = k;
    return true;
  }
  bool end_object() override {
    depth--;
    return true;
  }
  bool start_array(std::size_t) override {
    value(false);
    depth++;
    return true;
  }
  bool end_array() override {
    depth--;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::string mailDir(const App& a) { return a.path("mail"); }

std::string newMailId() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count()) + "-" + randomHex8();
}

bool validMailId(const std::string& id) {
  return !id.empty() && !hasControlChar(id) && id.find_first_of("/\\.") == std::string::npos;
}

std::string saveMail(const std::string& dir, const std::string& data, std::string& id) {
  MailWriter w(dir);
  std::string err = w.begin();
  if (!err.empty()) return err;
  w.write(data);
  return w.commit(id);
}

namespace {
// Pieces smaller than this wait in memory, so a message streamed in small
// reads still reaches the disk in few writes.
constexpr size_t kWriteChunk = 256 * 1024;
}  // namespace

std::string MailWriter::begin() {
  prepareMailFolder(dir_);  // a failure shows as the failure of the open below
  mode_t mode = mailFileMode(dir_);
  for (int attempt = 0;; attempt++) {
    std::string tmp = joinPath(dir_, "." + newMailId() + ".tmp");
    fd_ = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      tmp_ = tmp;
      // The umask may have taken the group's bits away.
      (void)!fchmod(fd_, mode);
      return "";
    }
    if (errno != EEXIST || attempt >= 8) return "open " + tmp + ": " + errnoText(errno);
  }
}

void MailWriter::flush() {
  if (fd_ < 0 || pending_.empty()) return;
  if (err_.empty()) err_ = writeAllFd(fd_, pending_.data(), pending_.size());
  pending_.clear();
}

void MailWriter::write(const char* data, size_t len) {
  if (fd_ < 0 || !err_.empty()) return;
  if (pending_.size() + len < kWriteChunk) {
    pending_.append(data, len);
    return;
  }
  flush();
  if (len >= kWriteChunk) {
    if (err_.empty()) err_ = writeAllFd(fd_, data, len);
  } else {
    pending_.append(data, len);
  }
}

std::string MailWriter::commit(std::string& id) {
  if (fd_ < 0) return "write " + dir_ + ": not begun";
  flush();
  if (close(fd_) != 0 && err_.empty()) err_ = errnoText(errno);
  fd_ = -1;
  for (int attempt = 0; err_.empty(); attempt++) {
    std::string candidate = newMailId();
    if (renameNoReplace(tmp_, joinPath(dir_, candidate + ".eml"))) {
      id = candidate;
      tmp_.clear();
      return "";
    }
    if (errno != EEXIST || attempt >= 8) err_ = errnoText(errno);
  }
  std::string err = "write " + dir_ + ": " + err_;
  abort();
  return err;
}

void MailWriter::abort() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) unlink(tmp_.c_str());
  tmp_.clear();
  pending_.clear();
}

bool isMessageStat(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size >= 0 && uint64_t(st.st_size) <= kMailFileBytes;
}

bool isMessageFile(int dirFd, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN && type != DT_REG) return false;
  struct stat st{};
  return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && isMessageStat(st);
}

std::vector<std::string> mailIds(const std::string& dir) {
  std::vector<std::string> ids;
  DIR* d = opendir(dir.c_str());
  if (!d) return ids;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() < 4 || !endsWith(name, ".eml") || !isMessageFile(dirfd(d), e->d_name, e->d_type)) continue;
    ids.emplace_back(name.substr(0, name.size() - 4));
  }
  closedir(d);
  return ids;
}

std::set<std::string> readSet(const App& a) {
  std::string text;
  if (!readForeignFile(readStatePath(a), kReadStateBytes, FileLinks::refuse, text)) return {};
  ReadMarks marks;
  if (!nlohmann::json::sax_parse(text, &marks) || !marks.isObject) return {};
  return std::move(marks.ids);
}

std::string saveReadSet(App& a, const std::set<std::string>& ids) {
  std::lock_guard<std::mutex> l(readStateLock());
  return writeReadSet(a, ids);
}

std::string markRead(App& a, const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> l(readStateLock());
  std::set<std::string> set = readSet(a);
  size_t before = set.size();
  set.insert(ids.begin(), ids.end());
  return set.size() == before ? "" : writeReadSet(a, set);
}
