#include "core/procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"

namespace {

constexpr auto kToolLimit = std::chrono::seconds(10);

Proc procFromWords(int pid, int ppid, uid_t uid, const std::vector<std::string>& words) {
  Proc p;
  p.PID = pid;
  p.PPID = ppid;
  p.UID = uid;
  p.Path = words.empty() ? "" : words[0];
  p.Name = baseName(p.Path);
  p.Args = join(words, " ");
  return p;
}

bool readSmallFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, size_t(n));
    if (out.size() > (1u << 20)) break;  // command lines beyond 1 MiB are cut
  }
  close(fd);
  return n >= 0;
}

// The name in parentheses from /proc/<pid>/stat and the fields after it
// (state, parent PID, group, session, terminal, …).
bool readStatFields(int pid, std::string& comm, std::vector<std::string>& rest) {
  std::string st;
  if (!readSmallFile("/proc/" + std::to_string(pid) + "/stat", st)) return false;
  size_t open = st.find('('), close = st.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  comm = st.substr(open + 1, close - open - 1);
  rest = fields(st.substr(close + 1));
  return rest.size() >= 5;
}

// The parent PID and the name in parentheses from /proc/<pid>/stat.
bool readStat(int pid, int& ppid, std::string& comm) {
  std::vector<std::string> rest;
  if (!readStatFields(pid, comm, rest)) return false;
  ppid = int(atoiOrZero(rest[1]));
  return true;
}

// The real user id from /proc/<pid>/status ("Uid:" real, effective, saved, file system).
bool readRealUid(int pid, uid_t& uid) {
  std::string st;
  if (!readSmallFile("/proc/" + std::to_string(pid) + "/status", st)) return false;
  size_t at = st.find("\nUid:");
  if (at == std::string::npos) return false;
  at += 5;
  auto ids = fields(st.substr(at, st.find('\n', at) - at));
  long long id = 0;
  if (ids.empty() || !parseInt64(ids[0], id) || id < 0) return false;
  uid = uid_t(id);
  return true;
}

// The PIDs listed in /proc, in ascending order.
std::vector<int> procPids(bool& ok) {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  ok = d != nullptr;
  if (!d) return pids;
  while (struct dirent* e = readdir(d)) {
    long long pid = 0;
    if (parseInt64(e->d_name, pid) && pid > 0) pids.push_back(int(pid));
  }
  closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// One process's record from /proc; false when it ended meanwhile.
bool readProc(int pid, Proc& out) {
  int ppid = 0;
  std::string comm;
  if (!readStat(pid, ppid, comm)) return false;
  uid_t uid = uid_t(-1);
  if (!readRealUid(pid, uid)) return false;
  std::string cmdline;
  readSmallFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline);
  std::vector<std::string> words;
  for (auto& arg : split(cmdline, std::string_view("\0", 1)))
    for (auto& w : fields(arg)) words.push_back(w);
  if (words.empty()) words.push_back("[" + comm + "]");
  out = procFromWords(pid, ppid, uid, words);
  return true;
}

// At most this many rounds per pass: a computer that starts processes without
// pause brings new PIDs to every round.
constexpr int kMaxRounds = 8;

// Calls visit once for every PID of the source: first those listed at the
// start (late = false), then, round after round, those that appeared while
// the round before ran. A server that detaches forks its successor and ends:
// by the time its entry is read it is gone, or ending without a command
// line, while the successor came too late for the first listing. Without the
// later rounds the pass would see neither, and a server that runs would look
// stopped. False when the first listing fails or is empty.
bool visitPids(const ProcSource& src, const std::function<void(int pid, bool late)>& visit) {
  bool ok = false;
  std::vector<int> seen = src.pids(ok);
  if (!ok || seen.empty()) return false;
  std::vector<int> round = seen;
  for (int n = 0; n < kMaxRounds && !round.empty(); n++) {
    for (int pid : round) visit(pid, n > 0);
    bool listed = false;
    std::vector<int> now = src.pids(listed);
    round.clear();
    if (!listed) break;
    std::set_difference(now.begin(), now.end(), seen.begin(), seen.end(), std::back_inserter(round));
    std::vector<int> all;
    std::merge(seen.begin(), seen.end(), round.begin(), round.end(), std::back_inserter(all));
    seen.swap(all);
  }
  return true;
}

void sortByPid(std::vector<Proc>& procs) {
  std::sort(procs.begin(), procs.end(), [](const Proc& x, const Proc& y) { return x.PID < y.PID; });
}

}  // namespace

std::vector<Proc> parsePsOutput(const std::string& out) {
  std::vector<Proc> procs;
  for (auto& line : split(out, "\n")) {
    if (line.size() > (1u << 20)) break;
    auto words = fields(line);
    if (words.size() < 4) continue;
    int pid = int(atoiOrZero(words[0]));
    int ppid = int(atoiOrZero(words[1]));
    long long uid = -1;
    if (!parseInt64(words[2], uid) || uid < 0) uid = -1;
    procs.push_back(procFromWords(pid, ppid, uid_t(uid), std::vector<std::string>(words.begin() + 3, words.end())));
  }
  return procs;
}

ProcSource procFS() { return {procPids, readProc}; }

bool scanProcs(const ProcSource& src, std::vector<Proc>& out) {
  out.clear();
  bool ok = visitPids(src, [&](int pid, bool) {
    Proc p;
    if (src.read(pid, p)) out.push_back(std::move(p));
  });
  sortByPid(out);
  return ok;
}

std::vector<Proc> listProcs() {
  std::vector<Proc> procs;
  if (scanProcs(procFS(), procs) && !procs.empty()) return procs;
  auto r = runProgram({"/bin/ps", "-axww", "-o", "pid=,ppid=,ruid=,args="}, kToolLimit);
  if (!r.started || r.timedOut || r.exitCode != 0) return {};
  return parsePsOutput(r.out);
}

std::vector<Proc> ProcCache::list(const std::function<bool(const Proc&)>& watched) {
  pass_++;
  std::map<int, Entry> next;
  std::vector<Proc> out;
  bool ok = visitPids(source_, [&](int pid, bool late) {
    Entry e;
    // A PID that wasn't listed at the start of the pass is a new process,
    // whatever an earlier pass kept under that number.
    auto it = late ? byPid_.end() : byPid_.find(pid);
    if (it != byPid_.end()) e = std::move(it->second);
    // New processes are read on their first passes, when a launched program
    // may still exec; the others in turn, one in 32 per pass.
    bool fresh = e.reads < kReadsWhenNew || (unsigned(pid) + pass_) % kRefreshEvery == 0 ||
                 (watched && watched(e.proc));
    if (fresh) {
      if (!source_.read(pid, e.proc)) return;  // ended meanwhile
      e.reads++;
    }
    out.push_back(e.proc);
    next[pid] = std::move(e);
  });
  if (!ok) {
    byPid_.clear();
    return listProcs();
  }
  byPid_ = std::move(next);
  sortByPid(out);
  return out;
}

double sumRssKiB(const std::string& out) {
  long long sum = 0;
  for (auto& w : fields(out)) sum += atoiOrZero(w);
  return double(sum);
}

double memoryMB(const std::vector<int>& pids) {
  if (pids.empty()) return 0;
  long pageKiB = sysconf(_SC_PAGESIZE) / 1024;
  long long kib = 0;
  bool ok = true;
  for (int pid : pids) {
    std::string statm;
    if (!readSmallFile("/proc/" + std::to_string(pid) + "/statm", statm)) {
      if (!dirExists("/proc/self")) ok = false;
      continue;  // the process ended
    }
    auto w = fields(statm);
    if (w.size() >= 2) kib += atoiOrZero(w[1]) * pageKiB;
  }
  if (!ok) {
    std::vector<std::string> ids;
    for (int pid : pids) ids.push_back(std::to_string(pid));
    auto r = runProgram({"/bin/ps", "-o", "rss=", "-p", join(ids, ",")}, kToolLimit);
    return sumRssKiB(r.out) * 0.0009765625;
  }
  return double(kib) * 0.0009765625;
}

std::vector<PortUse> parseLsofOutput(const std::string& out) {
  std::vector<PortUse> ports;
  std::set<std::string> seen;
  int pid = 0;
  std::string cmd;
  for (auto& line : split(out, "\n")) {
    if (line.empty() || line.size() > 65536) continue;
    std::string rest = line.substr(1);
    switch (line[0]) {
      case 'p': pid = int(atoiOrZero(rest)); break;
      case 'c': cmd = rest; break;
      case 'n': {
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos) break;
        int port = int(atoiOrZero(rest.substr(colon + 1)));
        std::string key = line + "/" + std::to_string(pid);
        if (port == 0 || seen.count(key)) break;
        seen.insert(key);
        ports.push_back({port, rest.substr(0, colon), pid, cmd});
        break;
      }
      default: break;
    }
  }
  return ports;
}

std::vector<PortUse> parseSsOutput(const std::string& out) {
  std::vector<PortUse> ports;
  for (auto& line : split(out, "\n")) {
    auto w = fields(line);
    if (w.size() < 4) continue;
    const std::string& local = w[3];
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    PortUse p;
    p.Port = int(atoiOrZero(local.substr(colon + 1)));
    p.Address = local.substr(0, colon);
    if (w.size() > 5) {
      const std::string& users = w[5];
      size_t a = users.find("((\"");
      if (a != std::string::npos) {
        size_t e = users.find('"', a + 3);
        p.Program = users.substr(a + 3, e == std::string::npos ? std::string::npos : e - a - 3);
      }
      size_t b = users.find("pid=");
      if (b != std::string::npos) {
        size_t e = users.find_first_of(",)", b + 4);
        p.PID = int(atoiOrZero(users.substr(b + 4, e == std::string::npos ? std::string::npos : e - b - 4)));
      }
    }
    ports.push_back(p);
  }
  return ports;
}

std::vector<PortUse> listeningPorts() {
  std::string lsof = lookPath("lsof");
  if (lsof.empty() && fileExists("/usr/sbin/lsof")) lsof = "/usr/sbin/lsof";
  if (!lsof.empty()) {
    auto r = runProgram({lsof, "-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"}, kToolLimit);
    auto ports = parseLsofOutput(r.out);
    if (!ports.empty()) return ports;
  }
  std::string ss = lookPath("ss");
  if (ss.empty()) return {};
  auto r = runProgram({ss, "-ltnpH"}, kToolLimit);
  return parseSsOutput(r.out);
}

bool processRuns(int pid) {
  std::string comm;
  std::vector<std::string> rest;
  return readStatFields(pid, comm, rest) && rest[0] != "Z" && rest[0] != "X";
}

namespace {

// Whether `path` is `dir` or lies below it.
bool liesIn(const std::string& path, const std::string& dir) {
  return path == dir || (startsWith(path, dir) && (dir == "/" || path[dir.size()] == '/'));
}

// Whether the environment of the process holds the entry exactly.
bool environHas(int pid, const std::string& entry) {
  std::string env;
  if (!readSmallFile("/proc/" + std::to_string(pid) + "/environ", env)) return false;
  for (auto& e : split(env, std::string_view("\0", 1)))
    if (e == entry) return true;
  return false;
}

}  // namespace

std::vector<Proc> processesWorkingIn(const std::string& dir, uid_t uid, const std::string& envEntry) {
  std::vector<Proc> found;
  std::string real = realPath(dir);
  if (real.empty()) return found;
  bool ok = false;
  for (int pid : procPids(ok)) {
    uid_t owner = uid_t(-1);
    if (pid == getpid() || !readRealUid(pid, owner) || owner != uid) continue;
    std::string cwd;
    if (!readLinkText("/proc/" + std::to_string(pid) + "/cwd", cwd) || !liesIn(cwd, real)) continue;
    std::string comm;
    std::vector<std::string> rest;
    // A terminal's session is a person's shell or editor, never the panel's.
    if (!readStatFields(pid, comm, rest) || rest[0] == "Z" || rest[4] != "0") continue;
    if (!envEntry.empty() && !environHas(pid, envEntry)) continue;
    Proc p;
    if (readProc(pid, p)) found.push_back(p);
  }
  return found;
}
