#include "core/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

int openListener(int port, bool anyInterface, int backlog, std::string& err, bool* denied) {
  if (denied) *denied = false;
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
    if (denied) *denied = errno == EACCES || errno == EPERM;
    err = errnoText(errno);
    close(fd);
    return -1;
  }
  return fd;
}
