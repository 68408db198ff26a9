#include "tests/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/files.h"
#include "core/module.h"
#include "core/process.h"

TempDir::TempDir() {
  char tmpl[] = "/tmp/wlt.XXXXXX";
  char* p = mkdtemp(tmpl);
  path = p ? p : "/tmp";
  chmod(path.c_str(), 0755);
}

TempDir::~TempDir() {
  if (path.rfind("/tmp/wlt.", 0) == 0) {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
}

std::shared_ptr<App> makeTestApp(const std::string& root, const std::string& settingsJson) {
  mkdirAll(root);
  if (!settingsJson.empty()) writeText(root + "/wendlor.json", settingsJson);
  return newApp(root);
}

void writeText(const std::string& path, const std::string& text) {
  mkdirAll(dirName(path));
  writeFilePlain(path, text, 0644);
}

std::string readText(const std::string& path) {
  std::string s;
  readFile(path, s);
  return s;
}

bool waitUntil(const std::function<bool()>& cond, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

int modeOf(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

namespace {

bool portBindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  bool ok = bind(fd, (sockaddr*)&sa, sizeof sa) == 0;
  close(fd);
  return ok;
}

// A port the system finds free now, from its range for outgoing connections.
int kernelPickedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr*)&sa, sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, (sockaddr*)&sa, &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// The first port the system hands to outgoing connections.
int ephemeralStart() {
  std::string range;
  readFile("/proc/sys/net/ipv4/ip_local_port_range", range);
  int low = atoi(range.c_str());
  return low > 0 ? low : 32768;
}

}  // namespace

// Ports for the servers tests start come from below the range the system
// gives outgoing connections: a port found free there and closed can be some
// curl's local port a moment later. Test processes (the shell tests' helper
// too) hand them out in turn from one counter file under a lock, so two
// tests running at once don't pick the same port.
int listenOnLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  if (bind(fd, (sockaddr*)&sa, sizeof sa) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int freeTestPort() {
  const int low = 10000, high = ephemeralStart() - 1;
  int fd = open("/tmp/wendlor-test-ports", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 || high - low < 1000) {
    if (fd >= 0) close(fd);
    return kernelPickedPort();
  }
  fchmod(fd, 0666);  // other test users share it
  flock(fd, LOCK_EX);
  char buf[16] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  int port = n > 0 ? atoi(buf) : 0;
  for (int tries = 0; tries <= high - low; tries++) {
    port = port < low || port >= high ? low : port + 1;
    if (portBindable(port)) break;
  }
  std::string text = std::to_string(port) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) < 0) {
  }
  flock(fd, LOCK_UN);
  close(fd);
  return port;
}

void runAsServerAccount(SpawnSpec& launch, const Module& m) {
  uid_t uid = m.accountUid();
  if (uid == geteuid()) return;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return;
  launch.user = found->pw_name;
  group gr{};
  group* g = nullptr;
  char gbuf[4096];
  if (getgrgid_r(found->pw_gid, &gr, gbuf, sizeof gbuf, &g) == 0 && g) launch.group = g->gr_name;
}
