#include "mail/store.h"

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

std::string writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoText(errno);
    off += size_t(n);
  }
  return "";
}

// Puts `tmp` in place as `final` unless something already has that name.
// false with errno EEXIST when the name is taken.
bool renameNoReplace(const std::string& tmp, const std::string& final) {
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that rename: a hard link refuses a taken name too.
  if (link(tmp.c_str(), final.c_str()) == 0) {
    unlink(tmp.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  return rename(tmp.c_str(), final.c_str()) == 0;
}

void writeReadSet(const App& a, const std::set<std::string>& ids) {
  nlohmann::json obj = nlohmann::json::object();  // a sorted map: keys in byte order
  for (auto& id : ids) obj[id] = true;
  if (!mkdirAll(mailDir(a), 0755).empty()) return;
  writeFileAtomic(readStatePath(a), obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0644);
}

}  // namespace

std::string mailDir(const App& a) { return a.path("mail"); }

std::string newMailId() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count()) + "-" + randomHex8();
}

bool validMailId(const std::string& id) {
  if (id.empty()) return false;
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '.') return false;
  return true;
}

std::string saveMail(const std::string& dir, const std::string& data, std::string& id) {
  mkdirAll(dir, 0755);  // a failure shows as the failure of the write below
  for (int attempt = 0;; attempt++) {
    std::string candidate = newMailId();
    std::string final = joinPath(dir, candidate + ".eml");
    // Written under a name that isn't a message yet, so that a listing never
    // sees a message half written.
    std::string tmp = joinPath(dir, "." + candidate + ".tmp");
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return "open " + final + ": " + errnoText(errno);
    std::string err = writeAll(fd, data);
    if (close(fd) != 0 && err.empty()) err = errnoText(errno);
    if (err.empty() && !renameNoReplace(tmp, final)) {
      int e = errno;
      unlink(tmp.c_str());
      if (e == EEXIST && attempt < 8) continue;
      err = errnoText(e);
    }
    if (!err.empty()) {
      unlink(tmp.c_str());
      return "write " + final + ": " + err;
    }
    id = candidate;
    return "";
  }
}

std::vector<std::string> mailIds(const std::string& dir) {
  std::vector<std::string> ids;
  for (auto& name : listDir(dir)) {
    if (!endsWith(name, ".eml")) continue;
    struct stat st{};
    if (lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    ids.push_back(name.substr(0, name.size() - 4));
  }
  return ids;
}

std::set<std::string> readSet(const App& a) {
  std::set<std::string> ids;
  std::string text;
  if (!readFile(readStatePath(a), text)) return ids;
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
