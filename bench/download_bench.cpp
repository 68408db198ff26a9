// Downloads one address through the panel's HTTP client into <root>/downloads,
// the way component archives arrive, and reports the rate and how much the
// resident memory grew while the body streamed. Used by bench/download.sh.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "components/http_client.h"
#include "core/files.h"

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <url> <root>\n", argv[0]);
    return 2;
  }
  std::string dir = std::string(argv[2]) + "/downloads";
  mkdirAll(dir);
  std::string target = dir + "/" + baseName(argv[1]);
  int fd = open((target + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return 1;
  long long bytes = 0;
  long before = rssKiB(), peak = before;
  auto start = std::chrono::steady_clock::now();
  std::string err = httpGet(argv[1], [&](const char* d, size_t n) {
    if (write(fd, d, n) != ssize_t(n)) return false;
    bytes += n;
    if ((bytes & ((16 << 20) - 1)) < (long long)n) peak = std::max(peak, rssKiB());
    return true;
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  peak = std::max(peak, rssKiB());
  close(fd);
  if (!err.empty()) {
    std::fprintf(stderr, "download failed: %s\n", err.c_str());
    return 1;
  }
  rename((target + ".part").c_str(), target.c_str());
  std::printf("%lld %.3f %ld\n", bytes, secs, peak - before);
  return 0;
}
