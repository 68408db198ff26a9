#include "core/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/app.h"
#include "core/routes.h"
#include "tests/test_util.h"

namespace {

TEST(AccessCheck, TokenMustMatchWhole) {
  TempDir t;
  auto a = makeTestApp(t.path);
  a->panelAddr = "127.0.0.1:5000";
  std::string last = a->token.substr(a->token.size() - 1) == "0" ? "1" : "0";
  std::string first = a->token.substr(0, 1) == "0" ? "1" : "0";
  const std::pair<std::string, bool> cases[] = {
      {a->token, true},
      {a->token.substr(0, a->token.size() - 1) + last, false},  // same length, last byte differs
      {first + a->token.substr(1), false},                       // same length, first byte differs
      {a->token.substr(0, a->token.size() - 1), false},
      {a->token + "x", false},
      {"", false},
  };
  for (auto& [token, ok] : cases) {
    Request api;
    api.headers = {{"Host", a->panelAddr}, {"X-WL-Token", token}};
    EXPECT_EQ(apiCheck(*a, api), ok) << token;
    Request page;
    page.headers = {{"Host", a->panelAddr}};
    page.params = {{"t", token}};
    EXPECT_EQ(pageCheck(*a, page), ok) << token;
  }
  EXPECT_FALSE(sameSecret("", "")) << "no token is ever empty, but an empty one opens nothing";
}

bool sameEndpoint(const sockaddr_in& x, const sockaddr_in& y) {
  return x.sin_family == AF_INET && y.sin_family == AF_INET && x.sin_port == y.sin_port &&
         x.sin_addr.s_addr == y.sin_addr.s_addr;
}

// The descriptor of this process whose connection is the other end of `client`.
int acceptedEndOf(int client) {
  sockaddr_in mine{}, theirs{};
  socklen_t len = sizeof mine;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  len = sizeof theirs;
  if (getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return -1;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (fd == client || fd == dirfd(d) || e->d_name[0] == '.') continue;
    sockaddr_in local{}, peer{};
    socklen_t l1 = sizeof local, l2 = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) == 0 && sameEndpoint(local, theirs) &&
        sameEndpoint(peer, mine))
      found = fd;
  }
  closedir(d);
  return found;
}

// An answer leaves in more than one write (its head, then its body). With
// Nagle's algorithm on, the later write of an answer on a kept-alive
// connection waits for the client's delayed acknowledgement of the first,
// some 40 ms on every poll of the page. Every accepted connection sends at once.
TEST(PanelServer, AcceptedConnectionsSendWithoutWaitingForAcknowledgements) {
  TempDir t;
  auto a = makeTestApp(t.path);
  std::string err;
  ASSERT_NE(serve(*a, err), "") << err;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(std::stoi(a->panelAddr.substr(a->panelAddr.find(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
  std::string request = "GET /api/state HTTP/1.1\r\nHost: " + a->panelAddr + "\r\nX-WL-Token: " + a->token + "\r\n\r\n";
  ASSERT_EQ(send(c, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  // Once the head of the answer is in, the server has set up its end; the
  // connection is kept alive for the next request.
  std::string got;
  char buf[4096];
  pollfd p{c, POLLIN, 0};
  while (got.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 30000) == 1) {
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ASSERT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << "the answer to a state request, within 30 s: " << got;
  EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
  int accepted = acceptedEndOf(c);
  ASSERT_GE(accepted, 0) << "the server's end of the connection";
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0) << "TCP_NODELAY on the accepted connection";
  close(c);
}

}  // namespace
