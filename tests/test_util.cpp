#include "tests/test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"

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

int freeTestPort() {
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
