#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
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

// The threads that run SMTP sessions. Each stays a while after its session,
// so a burst of short connections (a test suite sending mail) reuses them
// instead of starting and ending a thread per message.
struct SessionPool {
  explicit SessionPool(std::string dir) : mailDir(std::move(dir)) {}

  // Hands the connection to an idle thread or a new one; false when
  // kMaxSmtpSessions sessions are already under way.
  bool take(const std::shared_ptr<SessionPool>& self, int fd) {
    std::lock_guard<std::mutex> l(mu);
    int busy = threads - idle + int(waiting.size());
    if (busy >= kMaxSmtpSessions) return false;
    waiting.push_back(fd);
    if (idle >= int(waiting.size())) {
      wake.notify_one();
    } else {
      threads++;
      std::thread([self] { self->work(); }).detach();
    }
    return true;
  }

 private:
  static constexpr auto kIdleFor = std::chrono::seconds(30);

  void work() {
    std::unique_lock<std::mutex> l(mu);
    while (true) {
      if (waiting.empty()) {
        idle++;
        bool got = wake.wait_for(l, kIdleFor, [this] { return !waiting.empty(); });
        idle--;
        if (!got) break;
      }
      int fd = waiting.front();
      waiting.pop_front();
      l.unlock();
      smtpSession(fd, mailDir);
      l.lock();
    }
    threads--;
  }

  const std::string mailDir;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<int> waiting;  // accepted, not yet taken by a thread
  int threads = 0;
  int idle = 0;
};

void acceptLoop(int listenFd, std::string mailDir) {
  // Shared with the session threads, which may outlive this loop.
  auto pool = std::make_shared<SessionPool>(std::move(mailDir));
  while (true) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (acceptCanGoOn(errno)) continue;
      return;  // closed by a restart, or broken
    }
    // Each session holds a thread and its buffers: a flood of connections
    // must not become a flood of threads.
    if (!pool->take(pool, fd)) {
      static const char busy[] = "421 Too many connections to the mail catcher, try again later\r\n";
      send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
    }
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
