// The hosts-file block: one line per site for the .test domain, written only
// when the user asks, through the administrator copy.
#include "sites/hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/app.h"
#include "core/files.h"
#include "core/private_file.h"
#include "core/process.h"
#include "core/text.h"
#include "sites/sites.h"

namespace {

// Large enough for any hosts file, blocking lists included.
constexpr size_t kMaxHostsFile = 64u << 20;

std::string trimBlockEdge(std::string s, bool front) {
  if (front) {
    size_t i = s.find_first_not_of("\r\n");
    return i == std::string::npos ? "" : s.substr(i);
  }
  size_t i = s.find_last_not_of("\r\n");
  return i == std::string::npos ? "" : s.substr(0, i + 1);
}

// Writes `data` over the existing file in place, so it keeps its owner and mode.
std::string overwriteExisting(const std::string& dst, const std::string& data) {
  int fd = open(dst.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return "open " + dst + ": " + errnoText(errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      close(fd);
      return "write " + dst + ": " + errnoText(e);
    }
    off += size_t(n);
  }
  if (close(fd) != 0) return "close " + dst + ": " + errnoText(errno);
  return "";
}

}  // namespace

std::string hostsPath() {
  const char* over = getenv("WENDLOR_HOSTS_FILE");
  return over && *over ? over : "/etc/hosts";
}

std::string hostsText(const std::string& current, const std::vector<std::string>& domains) {
  std::string eol = contains(current, "\r\n") ? "\r\n" : "\n";
  std::string text = current;
  size_t start = text.find(kHostsStart);
  if (start != std::string::npos) {
    size_t end = text.find(kHostsEnd, start);
    if (end != std::string::npos)
      text = text.substr(0, start) + trimBlockEdge(text.substr(end + std::string(kHostsEnd).size()), true);
  }
  text = trimBlockEdge(text, false) + eol;
  if (domains.empty()) return text;
  text += eol + kHostsStart + eol;
  for (auto& d : domains) text += "127.0.0.1 " + d + " www." + d + eol;
  return text + kHostsEnd + eol;
}

std::string hostsContent(const App& a, bool& changed, std::string& err) {
  changed = false;
  std::string current;
  if (!readFile(hostsPath(), current)) {
    err = "open " + hostsPath() + ": " + errnoText(errno);
    return "";
  }
  err.clear();
  std::vector<std::string> domains;
  if (a.S().TLD == "test")
    for (auto& s : sites(a)) domains.push_back(s.Domain);
  std::string next = hostsText(current, domains);
  changed = next != current;
  return next;
}

std::string syncHosts(App& a) {
  // One update at a time: tmp/hosts.new always holds the content last copied.
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  bool changed = false;
  std::string err;
  std::string next = hostsContent(a, changed, err);
  if (!err.empty()) return err;
  if (!changed) {
    a.log("panel", "ok", "The hosts file is already up to date.");
    return "";
  }
  // The copy is made under a name with a random part (root, or pkexec's cp,
  // reads it by name), and only then kept as tmp/hosts.new, replacing
  // whatever stood there without following it.
  std::string kept = a.path("tmp/hosts.new");
  PartFile copy;
  if (err = copy.create(kept, 0644); !err.empty()) return err;
  if (std::string w = writeAllFd(copy.fd, next.data(), next.size()); !w.empty()) return "write " + kept + ": " + w;
  fchmod(copy.fd, 0644);
  if (!copy.closeFile()) return "write " + kept + ": " + errnoText(errno);
  err = runAsAdmin("Update the hosts file for Wendlor Panel", copy.tmpPath, hostsPath());
  copy.moveTo(kept);
  if (!err.empty()) return "couldn't update the hosts file: " + err;
  a.log("panel", "ok", "Hosts file updated. Your .test addresses work now.");
  return "";
}

std::string runAsAdmin(const std::string& prompt, const std::string& src, const std::string& dst) {
  if (geteuid() == 0) {
    // Root reads only the regular file at `src` itself, never where a link leads.
    std::string data;
    if (!readForeignFile(src, kMaxHostsFile, FileLinks::refuse, data)) return "open " + src + ": " + errnoText(errno);
    return overwriteExisting(dst, data);
  }
  // pkexec shows the system's own authentication dialog; its text isn't ours to set.
  (void)prompt;
  RunResult r = runProgram({"pkexec", "/bin/cp", "--", src, dst}, std::chrono::minutes(10), nullptr, "", true);
  if (!r.started) return r.err;
  if (r.timedOut) return "the administrator prompt got no answer in time";
  if (r.exitCode != 0) return "exit status " + std::to_string(r.exitCode);
  return "";
}
