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

void writeReadSet(const App& a, const std::set<std::string>& ids) {
  nlohmann::json obj = nlohmann::json::object();  // a sorted map: keys in byte order
  for (auto& id : ids) obj[id] = true;
  std::string dir = mailDir(a);
  prepareMailFolder(dir);
  // Its own mode, never one taken from whatever another account put in its place.
  writeFileAtomic(readStatePath(a), obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  mailFileMode(dir), false);
}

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
  std::set<std::string> ids;
  std::string text;
  if (!readForeignFile(readStatePath(a), kReadStateBytes, FileLinks::refuse, text)) return ids;
  Json j;
  if (!parseJsonWhole(text, j).empty() || !j.is_object()) return ids;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.value().is_boolean() && it.value().get<bool>()) ids.insert(it.key());
  return ids;
}

void saveReadSet(App& a, const std::set<std::string>& ids) {
  std::lock_guard<std::mutex> l(readStateLock());
  writeReadSet(a, ids);
}

void markRead(App& a, const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> l(readStateLock());
  std::set<std::string> set = readSet(a);
  size_t before = set.size();
  set.insert(ids.begin(), ids.end());
  if (set.size() != before) writeReadSet(a, set);
}
