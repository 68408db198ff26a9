/*
 * Finds who listens on a TCP port by reading /proc. The kernel's tcp and tcp6 tables give each
 * listener's address and socket inode, and each candidate process's fd links are matched against
 * those inodes to name the owner. listenersAmong ties these steps together and writes each address
 * in lsof's style.
 */
#include "core/tcp_listeners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "core/text.h"

namespace {

// The value of the table's state column for a listening socket; rows in any other state are
// skipped.
constexpr const char* kListen = "0A";

// The whole of a /proc file, whose size stat doesn't tell; false when it can't be opened.
bool readProcFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // An interrupted read is retried; end of file or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return true;
}

// The table's address ("0100007F" for IPv4, 32 digits for IPv6: words in the
// machine's own order) as lsof writes it.
std::string addressText(const std::string& hex, bool v6) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    in_addr a{};
    a.s_addr = uint32_t(strtoul(hex.c_str(), nullptr, 16));
    // The any-address is shown as "*". The parsed word goes into s_addr unchanged, since the table
    // holds it in the machine's own order.
    if (a.s_addr == INADDR_ANY) return "*";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
  }
  // A malformed IPv6 field gives "", and parseProcNetTcp then drops that row.
  if (hex.size() != 32) return "";
  in6_addr a{};
  for (int i = 0; i < 4; i++) a.s6_addr32[i] = uint32_t(strtoul(hex.substr(size_t(i) * 8, 8).c_str(), nullptr, 16));
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return std::string("[") + text + "]";
}

// The socket inodes among the process's open descriptors.
std::set<unsigned long> socketsOf(int pid) {
  std::set<unsigned long> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  char target[64];
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    unsigned long inode = 0;
    // A socket link reads like socket:[12345], which gives inode 12345. Links to files and pipes
    // don't match the pattern and are skipped.
    if (sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  closedir(d);
  return out;
}

}  // namespace

std::vector<TcpListener> parseProcNetTcp(const std::string& text, int port, bool v6) {
  std::vector<TcpListener> out;
  for (auto& line : split(text, "\n")) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::vector<std::string> f = fields(line);
    if (f.size() < 10 || f[3] != kListen) continue;
    size_t colon = f[1].rfind(':');
    // The port after the last colon is in hex, so "0100007F:0050" matches port 80.
    if (colon == std::string::npos || strtol(f[1].c_str() + colon + 1, nullptr, 16) != port) continue;
    std::string address = addressText(f[1].substr(0, colon), v6);
    if (address.empty()) continue;
    out.push_back({address, strtoul(f[9].c_str(), nullptr, 10)});
  }
  return out;
}

bool listenersAmong(int port, const std::vector<int>& candidates, std::vector<PortUse>& out) {
  out.clear();
  bool read = false;
  std::vector<TcpListener> found;
  for (bool v6 : {false, true}) {
    std::string text;
    if (!readProcFile(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", text)) continue;
    read = true;
    for (auto& l : parseProcNetTcp(text, port, v6)) found.push_back(l);
  }
  // Returns false only when neither table could be read; one readable table is enough.
  if (!read) return false;
  std::vector<std::pair<int, std::set<unsigned long>>> held;
  if (!found.empty())
    for (int pid : candidates) held.emplace_back(pid, socketsOf(pid));
  for (auto& l : found) {
    PortUse use{port, l.Address, 0, ""};
    for (auto& [pid, sockets] : held)
      if (sockets.count(l.Inode)) {
        use.PID = pid;
        break;
      }
    out.push_back(use);
  }
  return true;
}
