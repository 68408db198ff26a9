#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/files.h"
#include "core/own_folders.h"
#include "mail/mail.h"
#include "mail/store.h"

namespace {

constexpr size_t kSendmailMaxBytes = 26214400;

// Waits until standard input has more to read or has ended; false when the
// wait itself fails.
bool waitForInput() {
  pollfd p{0, POLLIN, 0};
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  return true;
}

// Standard input up to `max` bytes into `data`. Input that is empty for a
// moment (a non-blocking pipe the writer hasn't filled yet) is waited for:
// only its end ends the message. False, with the system's reason in `err`,
// when a read fails.
bool readInput(size_t max, std::string& data, std::string& err) {
  char buf[65536];
  while (data.size() < max) {
    ssize_t n = read(0, buf, std::min(sizeof buf, max - data.size()));
    if (n > 0) {
      data.append(buf, size_t(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitForInput()) continue;
    err = std::strerror(errno);
    return false;
  }
  return true;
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
  std::string data, err;
  if (!readInput(kSendmailMaxBytes + 1, data, err)) {
    // What came before the failure is not known to be the whole message.
    std::fprintf(stderr, "wendlor sendmail: couldn't read the message: %s; nothing was stored\n", err.c_str());
    return 1;
  }
  if (data.size() > kSendmailMaxBytes) {
    // A cut message stored as caught would tell its sender it went whole.
    std::fprintf(stderr, "wendlor sendmail: the message exceeds the maximum size of %zu bytes; nothing was stored\n",
                 kSendmailMaxBytes);
    return 1;
  }
  if (onlyWhiteSpace(data)) {
    std::fprintf(stderr, "wendlor sendmail: the message is empty; nothing was stored\n");
    return 1;
  }
  // Root writes a message whose text its sender chose: never where another
  // account could have moved the root folder to.
  if (geteuid() == 0) {
    if (std::string why = makeRootOnlyPath(root); !why.empty()) {
      std::fprintf(stderr, "wendlor sendmail: root keeps no mail in %s: %s\n", root.c_str(), why.c_str());
      return 1;
    }
  }
  std::string id;
  err = saveMail(joinPath(root, "mail"), data, id);
  if (!err.empty()) {
    std::fprintf(stderr, "wendlor sendmail: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
