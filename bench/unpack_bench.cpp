// Unpacks one Node.js-style tarball into <root>/node the way the installer
// does (staging folder, swap) and prints the seconds it took and the peak
// resident memory in KiB. Used by bench/unpack.sh.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "components/component.h"
#include "core/app.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <archive.tar.gz> <root>\n", argv[0]);
    return 2;
  }
  auto a = newApp(argv[2]);
  Component* node = findComponent(*a, "nodejs");
  auto start = std::chrono::steady_clock::now();
  std::string err = node->unpack(argv[1]);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!err.empty()) {
    std::fprintf(stderr, "unpack failed: %s\n", err.c_str());
    return 1;
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld\n", secs, ru.ru_maxrss);
  return 0;
}
