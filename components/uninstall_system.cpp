// The two changes to the computer that uninstall takes back outside the root
// folder: the authority's trust in the NSS store and the hosts-file block.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "components/uninstall.h"
#include "core/app.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "sites/hosts.h"

namespace {

constexpr const char* kCAName = "Wendlor Panel Local CA";
constexpr int kMaxDeletes = 10;

RunResult certutil(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"certutil"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, std::chrono::seconds(60), nullptr, "", true);
}

// The nicknames of the store's certificates made by this panel (one per host
// name the authority was made on). `err` is set when the store can't be listed.
std::vector<std::string> listedCAs(const std::string& db, std::string& err) {
  RunResult r = certutil({"-L", "-d", db});
  std::vector<std::string> names;
  if (!r.started || r.timedOut || r.exitCode != 0) {
    err = r.started ? "certutil -L failed: " + trimSpace(r.out) : r.err;
    return names;
  }
  // Each line is the nickname padded with spaces, then the trust flags.
  for (auto& line : split(r.out, "\n")) {
    std::string t = trimSpace(line);
    if (!startsWith(t, kCAName)) continue;
    size_t sp = t.find_last_of(" ");
    names.push_back(trimSpace(sp == std::string::npos ? t : t.substr(0, sp)));
  }
  return names;
}

std::string trimLineEnds(const std::string& s, bool front) {
  if (front) {
    size_t i = s.find_first_not_of("\r\n");
    return i == std::string::npos ? "" : s.substr(i);
  }
  size_t i = s.find_last_not_of("\r\n");
  return i == std::string::npos ? "" : s.substr(0, i + 1);
}

// Writes the new hosts text through a temporary file and the administrator copy.
std::string adminCopy(const std::string& text) {
  const char* tmpdir = getenv("TMPDIR");
  std::string tmp = joinPath(tmpdir && *tmpdir ? tmpdir : "/tmp", "wendlor-hosts-XXXXXX");
  int fd = mkstemp(tmp.data());
  if (fd < 0) return "create " + tmp + ": " + errnoText(errno);
  writeAllFd(fd, text.data(), text.size());
  close(fd);
  std::string err = runAsAdmin("Remove Wendlor Panel's lines from the hosts file", tmp, hostsPath());
  unlink(tmp.c_str());
  return err;
}

}  // namespace

std::string untrustCA() {
  std::string home = homeDir();
  if (home.empty()) return "the home folder wasn't found";
  std::string dir = joinPath(home, ".pki/nssdb");
  // No store: nothing can list the authority.
  if (!fileExists(joinPath(dir, "cert9.db")) && !fileExists(joinPath(dir, "cert8.db"))) return "";
  if (lookPath("certutil").empty()) return "certutil wasn't found; install the libnss3-tools package";
  std::string db = (fileExists(joinPath(dir, "cert9.db")) ? "sql:" : "dbm:") + dir;
  std::string err;
  for (auto& name : listedCAs(db, err)) {
    // A nickname can stand for several certificates: each run deletes one.
    for (int i = 0; i < kMaxDeletes; i++) {
      RunResult r = certutil({"-D", "-d", db, "-n", name});
      if (!r.started || r.timedOut || r.exitCode != 0) break;
    }
  }
  if (!err.empty()) return err;
  std::vector<std::string> left = listedCAs(db, err);
  if (!err.empty()) return err;
  if (!left.empty()) return "the certificate store still lists " + quote(left[0]);
  return "";
}

std::string hostsWithoutBlock(const std::string& text, std::string& err) {
  err.clear();
  size_t i = text.find(kHostsStart);
  if (i == std::string::npos) return text;
  size_t end = text.find(kHostsEnd, i);
  if (end == std::string::npos) {
    err = "the Wendlor block isn't closed";
    return text;
  }
  std::string next = trimLineEnds(text.substr(0, i), false) + "\n" +
                     trimLineEnds(text.substr(end + std::string(kHostsEnd).size()), true);
  if (!contains(text, "\r\n")) return next;
  return replaceAll(replaceAll(next, "\r\n", "\n"), "\n", "\r\n");
}

std::string removeHostsBlock() {
  std::string path = hostsPath();
  std::string text;
  if (!readFile(path, text)) return "open " + path + ": " + errnoText(errno);
  std::string err;
  std::string next = hostsWithoutBlock(text, err);
  if (!err.empty() || next == text) return err;
  // In place, so the file keeps its owner, mode and links; never created.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return adminCopy(next);
  err = writeAllFd(fd, next.data(), next.size());
  close(fd);
  return err;
}
