#include "sites/host_facts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "servers/worker_user.h"
#include "sites/sites.h"

std::string lanIP() {
  // Connecting a UDP socket sends nothing; it only makes the system choose the
  // outgoing interface. The address is from a documentation range, so no route
  // means no address.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::string ip;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN];
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        (ntohl(local.sin_addr.s_addr) >> 24) != 127 && local.sin_addr.s_addr != 0 &&
        inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf))
      ip = buf;
  }
  close(fd);
  return ip;
}

static std::string readHostName() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

HostFacts& hostFacts() {
  static HostFacts f{[] { return std::time(nullptr); }, readHostName, lanIP, runningAsRoot};
  return f;
}
