/*
 * Opens TCP listeners on loopback or every interface, and decides from the effective user id, the
 * system's unprivileged port start and the effective capabilities whether a port below 1024 may be
 * opened.
 */
#include "core/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/files.h"

int openListener(int port, bool anyInterface, int backlog, std::string& err, bool* denied) {
  if (denied) *denied = false;
  // Checked before any socket exists, so a bad port leaks no descriptor.
  if (port < 0 || port > 65535) {
    err = "invalid port";
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errnoText(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(anyInterface ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(fd, (sockaddr*)&sa, sizeof sa) != 0 || listen(fd, backlog) != 0) {
    // errno comes from whichever of bind or listen failed. It is read before close, which could
    // overwrite it.
    if (denied) *denied = errno == EACCES || errno == EPERM;
    err = errnoText(errno);
    close(fd);
    return -1;
  }
  return fd;
}

PortRights currentPortRights() {
  PortRights r;
  r.root = geteuid() == 0;
  std::string text;
  // A missing or empty file keeps the default of 1024.
  if (readFile("/proc/sys/net/ipv4/ip_unprivileged_port_start", text) && !text.empty())
    r.unprivilegedStart = std::atoi(text.c_str());
  if (readFile("/proc/self/status", text)) {
    size_t at = text.find("\nCapEff:");
    if (at != std::string::npos) {
      // The offset 8 skips "\nCapEff:". strtoull reads the hexadecimal mask after any leading
      // spaces.
      unsigned long long caps = std::strtoull(text.c_str() + at + 8, nullptr, 16);
      r.bindCapability = caps & (1ULL << 10);  // CAP_NET_BIND_SERVICE
    }
  }
  return r;
}

bool mayOpenPort(const PortRights& r, int port) {
  // With a start of 80, port 80 is allowed without root. Ports from 1024 up always pass, even when
  // the start is set higher.
  return port >= 1024 || r.root || r.bindCapability || port >= r.unprivilegedStart;
}
