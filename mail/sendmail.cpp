#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/files.h"
#include "core/own_folders.h"
#include "mail/mail.h"
#include "mail/store.h"

namespace {

constexpr size_t kSendmailMaxBytes = 26214400;

// Standard input up to `max` bytes; a read failure keeps what came before it.
std::string readInput(size_t max) {
  std::string data;
  char buf[65536];
  while (data.size() < max) {
    ssize_t n = read(0, buf, std::min(sizeof buf, max - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, size_t(n));
  }
  return data;
}

bool onlyWhiteSpace(const std::string& s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  return true;
}

}  // namespace

int runSendmail(const std::string& root) {
  // One byte past the cap tells a message that is too large from one that
  // fits exactly; what lies beyond is never read, so endless input ends too.
  std::string data = readInput(kSendmailMaxBytes + 1);
  if (data.size() > kSendmailMaxBytes) {
    // A cut message stored as caught would tell its sender it went whole.
    std::fprintf(stderr, "wendlor sendmail: the message exceeds the maximum size of %zu bytes; nothing was stored\n",
                 kSendmailMaxBytes);
    return 1;
  }
  if (onlyWhiteSpace(data)) return 1;
  // Root writes a message whose text its sender chose: never where another
  // account could have moved the root folder to.
  if (geteuid() == 0) {
    if (std::string why = makeRootOnlyPath(root); !why.empty()) {
      std::fprintf(stderr, "wendlor sendmail: root keeps no mail in %s: %s\n", root.c_str(), why.c_str());
      return 1;
    }
  }
  std::string id;
  std::string err = saveMail(joinPath(root, "mail"), data, id);
  if (!err.empty()) {
    std::fprintf(stderr, "wendlor sendmail: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
