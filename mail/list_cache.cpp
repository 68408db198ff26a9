#include "mail/list_cache.h"

#include <dirent.h>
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
};

// The kept state of one mail folder, under its own lock.
struct MailCache {
  std::mutex mu;
  // The folder's listing.
  bool listed = false;
  Stamp dirStamp;
  bool dirSettled = false;
  std::vector<std::string> ids;  // newest first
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

// The ids in the folder: entries named "*.eml" that are not folders.
std::vector<std::string> listIds(const std::string& dir) {
  std::vector<std::string> ids;
  DIR* d = opendir(dir.c_str());
  if (!d) return ids;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() < 4 || !endsWith(name, ".eml")) continue;
    if (e->d_type == DT_DIR) continue;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    ids.emplace_back(name.substr(0, name.size() - 4));
  }
  closedir(d);
  std::sort(ids.begin(), ids.end(), std::greater<>());
  return ids;
}

// Brings the listing up to date; call with the lock held.
void refreshIds(MailCache& c, const std::string& dir) {
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0) {
    if (c.listed || !c.ids.empty()) c.idsGen++;
    c.listed = false;
    c.ids.clear();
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
  if (ids == c.ids) return;
  c.ids = std::move(ids);
  c.idsGen++;
  if (c.entries.size() > c.ids.size()) {
    std::set<std::string_view> present(c.ids.begin(), c.ids.end());
    for (auto it = c.entries.begin(); it != c.entries.end();)
      it = present.count(it->first) ? std::next(it) : c.entries.erase(it);
  }
}

// Brings the read state up to date; call with the lock held.
void refreshRead(MailCache& c, const App& a, const std::string& dir) {
  struct stat st{};
  bool exists = stat(joinPath(dir, ".read.json").c_str(), &st) == 0;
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

// The summaries of `ids` in their order, each file read again only when its
// stamp changed. The files are looked at and read without the lock, so that a
// state poll never waits for a long first listing.
std::vector<MailSummary> summariesOf(MailCache& c, const App& a, const std::string& dir,
                                     const std::vector<std::string>& ids) {
  std::vector<MailSummary> out;
  out.reserve(ids.size());
  std::vector<Stamp> stamps(ids.size());
  std::vector<bool> present(ids.size(), false);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  for (size_t i = 0; i < ids.size(); i++) {
    struct stat st{};
    if (fstatat(fd, (ids[i] + ".eml").c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode)) {
      stamps[i] = stampOf(st);
      present[i] = true;
    }
  }
  close(fd);

  std::vector<size_t> stale;
  std::vector<MailSummary> known(ids.size());
  {
    std::lock_guard<std::mutex> l(c.mu);
    for (size_t i = 0; i < ids.size(); i++) {
      if (!present[i]) continue;
      auto it = c.entries.find(ids[i]);
      if (it != c.entries.end() && it->second.settled && it->second.stamp == stamps[i]) known[i] = it->second.summary;
      else stale.push_back(i);
    }
  }
  std::vector<Entry> fresh(stale.size());
  std::vector<bool> freshOk(stale.size(), false);
  for (size_t k = 0; k < stale.size(); k++) {
    size_t i = stale[k];
    struct stat st{};
    summarized++;
    if (!summarizeMessage(joinPath(dir, ids[i] + ".eml"), ids[i], fresh[k].summary, st)) {
      present[i] = false;
      continue;
    }
    fresh[k].stamp = stampOf(st);
    fresh[k].settled = settled(fresh[k].stamp);
    freshOk[k] = true;
  }

  std::lock_guard<std::mutex> l(c.mu);
  refreshRead(c, a, dir);
  for (size_t k = 0; k < stale.size(); k++) {
    if (!freshOk[k]) continue;
    known[stale[k]] = fresh[k].summary;
    c.entries[ids[stale[k]]] = std::move(fresh[k]);
  }
  for (size_t i = 0; i < ids.size(); i++) {
    if (!present[i]) continue;
    known[i].Read = c.read.count(ids[i]) > 0;
    out.push_back(std::move(known[i]));
  }
  return out;
}

}  // namespace

std::vector<std::string> cachedMailIds(const App& a) {
  std::string dir = mailDir(a);
  MailCache& c = cacheFor(dir);
  std::lock_guard<std::mutex> l(c.mu);
  refreshIds(c, dir);
  return c.ids;
}

std::vector<MailSummary> cachedMailList(const App& a) {
  std::string dir = mailDir(a);
  MailCache& c = cacheFor(dir);
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> l(c.mu);
    refreshIds(c, dir);
    ids = c.ids;
  }
  return summariesOf(c, a, dir, ids);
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
    for (auto& id : c.ids)
      if (!c.read.count(id)) n++;
    c.unread = n;
    c.countIdsGen = c.idsGen;
    c.countReadGen = c.readGen;
  }
  return c.unread;
}

long long mailFilesSummarized() { return summarized.load(); }
