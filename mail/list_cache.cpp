#include "mail/list_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "mail/mail.h"
#include "mail/messages.h"
#include "mail/store.h"

namespace {

// What tells one state of a file apart from another. The change time can't be
// set back by hand, so an edit that keeps size and modification time still
// shows.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

Stamp stampOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// File times come from a clock that ticks coarsely: two changes within one
// tick leave the same stamp. A stamp is trusted only once its times are
// clearly in the past; until then the file is read again on every call.
bool settled(const Stamp& s) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  time_t newest = std::max(s.mtime.tv_sec, s.ctime.tv_sec);
  return now.tv_sec - newest >= 2;
}

std::atomic<long long> summarized{0};

struct Entry {
  Stamp stamp;
  bool settled = false;
  MailSummary summary;
  std::string json;  // the list answer's text of it, less the read flag
};

// The kept state of one mail folder, under its own lock.
struct MailCache {
  std::mutex mu;
  // The folder's listing.
  bool listed = false;
  Stamp dirStamp;
  bool dirSettled = false;
  // Newest first; replaced whole when the folder changes, so a caller keeps
  // its snapshot without copying the names.
  std::shared_ptr<const std::vector<std::string>> ids = std::make_shared<const std::vector<std::string>>();
  long long idsGen = 0;
  // The read state.
  bool readKnown = false;
  bool readExists = false;
  Stamp readStamp;
  bool readSettled = false;
  std::set<std::string> read;
  long long readGen = 0;
  // The last unread count and the generations it was counted from.
  long long countIdsGen = -1, countReadGen = -1;
  int unread = 0;
  // Summaries by id.
  std::unordered_map<std::string, Entry> entries;
};

MailCache& cacheFor(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<MailCache>> caches;
  std::lock_guard<std::mutex> l(mu);
  auto& c = caches[dir];
  if (!c) c = std::make_unique<MailCache>();
  return *c;
}

// The ids in the folder (its message files named "*.eml"), newest first.
std::vector<std::string> listIds(const std::string& dir) {
  std::vector<std::string> ids = mailIds(dir);
  std::sort(ids.begin(), ids.end(), std::greater<>());
  return ids;
}

// Brings the listing up to date; call with the lock held.
void refreshIds(MailCache& c, const std::string& dir) {
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0) {
    if (c.listed || !c.ids->empty()) c.idsGen++;
    c.listed = false;
    c.ids = std::make_shared<const std::vector<std::string>>();
    c.entries.clear();
    return;
  }
  Stamp s = stampOf(st);
  if (c.listed && c.dirSettled && s == c.dirStamp) return;
  // The stamp is taken before the folder is read: a change made while it is
  // read leaves a newer stamp, and the next call reads the folder again.
  auto ids = listIds(dir);
  c.listed = true;
  c.dirStamp = s;
  c.dirSettled = settled(s);
  if (ids == *c.ids) return;
  c.ids = std::make_shared<const std::vector<std::string>>(std::move(ids));
  c.idsGen++;
  if (c.entries.size() > c.ids->size()) {
    std::set<std::string_view> present(c.ids->begin(), c.ids->end());
    for (auto it = c.entries.begin(); it != c.entries.end();)
      it = present.count(it->first) ? std::next(it) : c.entries.erase(it);
  }
}

// Brings the read state up to date; call with the lock held.
void refreshRead(MailCache& c, const App& a, const std::string& dir) {
  // Anything but a regular file in its place (the worker's account may put a
  // link or a FIFO there under root) counts as no read state.
  struct stat st{};
  bool exists = lstat(joinPath(dir, ".read.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  Stamp s = exists ? stampOf(st) : Stamp{};
  if (c.readKnown && exists == c.readExists && (!exists || (c.readSettled && s == c.readStamp))) return;
  auto read = exists ? readSet(a) : std::set<std::string>{};
  c.readKnown = true;
  c.readExists = exists;
  c.readStamp = s;
  c.readSettled = exists && settled(s);
  if (read == c.read) return;
  c.read = std::move(read);
  c.readGen++;
}

// The list answer's JSON of one message, less its read flag: `{"id":…,"size":N`.
std::string jsonStem(const MailSummary& m) {
  std::string j = encodeJson(toJson(m));
  size_t cut = j.rfind(",\"read\":");
  return cut == std::string::npos ? j : j.substr(0, cut);
}

// The stamp of each id's file; false where there is no such file, or where
// something other than a message file has taken its name since the listing.
std::vector<bool> statAll(const std::string& dir, const std::vector<std::string>& ids, std::vector<Stamp>& stamps) {
  stamps.assign(ids.size(), Stamp{});
  std::vector<bool> present(ids.size(), false);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return present;
  std::string name;
  for (size_t i = 0; i < ids.size(); i++) {
    name.assign(ids[i]).append(".eml");
    struct stat st{};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isMessageStat(st)) {
      stamps[i] = stampOf(st);
      present[i] = true;
    }
  }
  close(fd);
  return present;
}

// Brings the entries of `ids` up to date, each file read again only when its
// stamp changed; tells which ids have a readable file. The files are looked at
// and read without the lock, so that a state poll never waits for a long
// first listing.
std::vector<bool> refreshEntries(MailCache& c, const std::string& dir, const std::vector<std::string>& ids) {
  std::vector<Stamp> stamps;
  std::vector<bool> present = statAll(dir, ids, stamps);

  std::vector<size_t> stale;
  {
    std::lock_guard<std::mutex> l(c.mu);
    for (size_t i = 0; i < ids.size(); i++) {
      if (!present[i]) continue;
      auto it = c.entries.find(ids[i]);
      if (it == c.entries.end() || !it->second.settled || !(it->second.stamp == stamps[i])) stale.push_back(i);
    }
  }
  std::vector<std::pair<size_t, Entry>> fresh;
  for (size_t i : stale) {
    Entry e;
    struct stat st{};
    summarized++;
    if (!summarizeMessage(joinPath(dir, ids[i] + ".eml"), ids[i], e.summary, st)) {
      present[i] = false;
      continue;
    }
    e.stamp = stampOf(st);
    e.settled = settled(e.stamp);
    e.json = jsonStem(e.summary);
    fresh.emplace_back(i, std::move(e));
  }
  std::lock_guard<std::mutex> l(c.mu);
  for (auto& [i, e] : fresh) c.entries[ids[i]] = std::move(e);
  return present;
}

// The kept entries of the present ids, in order, under the lock.
template <typename Fn>
void eachEntry(MailCache& c, const App& a, const std::string& dir, const std::vector<std::string>& ids,
               const std::vector<bool>& present, Fn fn) {
  std::lock_guard<std::mutex> l(c.mu);
  refreshRead(c, a, dir);
  for (size_t i = 0; i < ids.size(); i++) {
    if (!present[i]) continue;
    auto it = c.entries.find(ids[i]);
    if (it != c.entries.end()) fn(it->second, c.read.count(ids[i]) > 0);
  }
}

std::vector<MailSummary> summariesOf(MailCache& c, const App& a, const std::string& dir,
                                     const std::vector<std::string>& ids) {
  std::vector<bool> present = refreshEntries(c, dir, ids);
  std::vector<MailSummary> out;
  out.reserve(ids.size());
  eachEntry(c, a, dir, ids, present, [&](const Entry& e, bool read) {
    out.push_back(e.summary);
    out.back().Read = read;
  });
  return out;
}

std::shared_ptr<const std::vector<std::string>> currentIds(MailCache& c, const std::string& dir) {
  std::lock_guard<std::mutex> l(c.mu);
  refreshIds(c, dir);
  return c.ids;
}

}  // namespace

std::vector<std::string> cachedMailIds(const App& a) {
  std::string dir = mailDir(a);
  MailCache& c = cacheFor(dir);
  std::lock_guard<std::mutex> l(c.mu);
  refreshIds(c, dir);
  return *c.ids;
}

bool mailIdsChanged(const App& a, long long& gen, std::vector<std::string>& ids) {
  std::string dir = mailDir(a);
  MailCache& c = cacheFor(dir);
  std::lock_guard<std::mutex> l(c.mu);
  refreshIds(c, dir);
  if (gen == c.idsGen) return false;
  gen = c.idsGen;
  ids = *c.ids;
  return true;
}

std::vector<MailSummary> cachedMailList(const App& a) {
  std::string dir = mailDir(a);
  MailCache& c = cacheFor(dir);
  return summariesOf(c, a, dir, *currentIds(c, dir));
}

std::string cachedMailListJson(const App& a) {
  std::string dir = mailDir(a);
  MailCache& c = cacheFor(dir);
  auto snapshot = currentIds(c, dir);
  const std::vector<std::string>& ids = *snapshot;
  std::string out;
  auto add = [&out](const Entry& e, bool read) {
    out += out.size() > 1 ? "," : "";
    out += e.json;
    out += read ? ",\"read\":true}" : ",\"read\":false}";
  };
  // Usually nothing changed: one pass under the lock, one lookup a message.
  std::vector<Stamp> stamps;
  std::vector<bool> present = statAll(dir, ids, stamps);
  {
    std::lock_guard<std::mutex> l(c.mu);
    refreshRead(c, a, dir);
    out.reserve(ids.size() * 200 + 2);
    out = "[";
    bool stale = false;
    for (size_t i = 0; i < ids.size() && !stale; i++) {
      if (!present[i]) continue;
      auto it = c.entries.find(ids[i]);
      stale = it == c.entries.end() || !it->second.settled || !(it->second.stamp == stamps[i]);
      if (!stale) add(it->second, c.read.count(ids[i]) > 0);
    }
    if (!stale) return out += ']';
  }
  present = refreshEntries(c, dir, ids);
  out = "[";
  eachEntry(c, a, dir, ids, present, add);
  return out += ']';
}

std::vector<MailSummary> cachedSummaries(const App& a, const std::vector<std::string>& ids) {
  std::string dir = mailDir(a);
  return summariesOf(cacheFor(dir), a, dir, ids);
}

int mailUnread(const App& a) {
  std::string dir = mailDir(a);
  MailCache& c = cacheFor(dir);
  std::lock_guard<std::mutex> l(c.mu);
  refreshIds(c, dir);
  refreshRead(c, a, dir);
  if (c.countIdsGen != c.idsGen || c.countReadGen != c.readGen) {
    int n = 0;
    for (auto& id : *c.ids)
      if (!c.read.count(id)) n++;
    c.unread = n;
    c.countIdsGen = c.idsGen;
    c.countReadGen = c.readGen;
  }
  return c.unread;
}

long long mailFilesSummarized() { return summarized.load(); }
