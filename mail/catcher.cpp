#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/net.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "mail/mail.h"
#include "mail/smtp.h"
#include "mail/store.h"
#include "servers/launcher.h"

namespace {

// The one listener of the process, guarded by its lock: the open socket and
// its accept thread, the port last asked for and why it isn't listening.
struct CatcherState {
  std::mutex mu;
  int listenFd = -1;
  std::thread acceptThread;
  long long port = 0;
  std::string error;
};

CatcherState& catcher() {
  static CatcherState* state = new CatcherState;  // lives as long as the process
  return *state;
}

// Errors after which the listener still works: a connection that died while
// queued, or a shortage that passes.
bool acceptCanGoOn(int err) {
  switch (err) {
    case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return true;
    default:
      return false;
  }
}

void acceptLoop(int listenFd, std::string mailDir) {
  while (true) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (acceptCanGoOn(errno)) continue;
      return;  // closed by a restart, or broken
    }
    // Each session is a thread with its buffers: a flood of connections
    // must not become a flood of threads.
    static std::atomic<int> running{0};
    if (running.fetch_add(1) >= kMaxSmtpSessions) {
      running.fetch_sub(1);
      static const char busy[] = "421 Too many connections to the mail catcher, try again later\r\n";
      send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      continue;
    }
    std::thread([fd, mailDir] {
      smtpSession(fd, mailDir);
      running.fetch_sub(1);
    }).detach();
  }
}

// Wakes the accept thread, waits for it and closes the socket.
void closeListener(CatcherState& st) {
  if (st.listenFd < 0) return;
  shutdown(st.listenFd, SHUT_RDWR);
  if (st.acceptThread.joinable()) st.acceptThread.join();
  close(st.listenFd);
  st.listenFd = -1;
}

// A listening socket on 127.0.0.1:port, or -1 with the system's reason.
int listenLoopback(long long port, std::string& err) {
  if (port < 1 || port > 65535) {
    err = "invalid port";
    return -1;
  }
  return openListener(int(port), false, 128, err);
}

// Why the port can't be used, in the words shown in the Mail view.
std::string listenFailure(long long port, const std::string& err) {
  std::string text = sprintf_("The mail catcher couldn't use port %lld (%s). Pick another port in Settings.", port,
                              err.c_str());
  if (port < 1 || port > 65535) return text;
  std::string owner = portFree("mail catcher", int(port), false);
  if (owner.empty()) return text;
  auto lines = split(owner, "\n");
  if (startsWith(owner, sprintf_("Port %lld is already in use", port)))
    return lines[0] + " Pick another mail catcher port in Settings.";
  return join(lines, " ");  // not busy but out of reach: that text names its own fix
}

}  // namespace

void startMailCatcher(App& a) {
  CatcherState& st = catcher();
  std::lock_guard<std::mutex> l(st.mu);
  closeListener(st);
  Settings s = a.S();
  st.port = s.SMTPPort;
  st.error.clear();
  if (!s.MailCatcher) {
    st.error = "The mail catcher is switched off in Settings.";
    return;
  }
  std::string err;
  int fd = listenLoopback(st.port, err);
  if (fd >= 0) {
    st.listenFd = fd;
    st.acceptThread = std::thread(acceptLoop, fd, mailDir(a));
    return;
  }
  st.error = listenFailure(st.port, err);
  a.log("mail", "warn", st.error);
}

nlohmann::ordered_json mailStatus() {
  CatcherState& st = catcher();
  std::lock_guard<std::mutex> l(st.mu);
  return Json{{"on", st.listenFd >= 0}, {"port", st.port}, {"error", st.error}};
}
