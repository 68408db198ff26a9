#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/text.h"
#include "mail/smtp.h"
#include "mail/store.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kGreeting = "220 wendlor-panel ESMTP mail catcher";
const char* const kEhloReply =
    "250-wendlor-panel\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 26214400";

// One client connection: lines in through a read buffer, replies out, all
// bounded by the session's deadline and input cap.
struct SmtpConn {
  int fd;
  Clock::time_point deadline;
  size_t inputLeft;
  char buf[4096];
  size_t at = 0, have = 0;

  SmtpConn(int f, const SmtpLimits& lim) : fd(f), deadline(Clock::now() + lim.deadline), inputLeft(lim.inputCap) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  // Waits for `events` until the deadline; false when it passed or the wait failed.
  bool waitFor(short events) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      int rc = poll(&p, 1, int(std::min<long long>(left, 60000)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  // Reads more input; false at the end of input, on a failure, at the
  // deadline or once the input cap is used up.
  bool fill() {
    while (inputLeft > 0) {
      if (!waitFor(POLLIN)) return false;
      ssize_t n = recv(fd, buf, std::min(sizeof buf, inputLeft), 0);
      if (n > 0) {
        at = 0;
        have = size_t(n);
        inputLeft -= size_t(n);
        return true;
      }
      if (n == 0) return false;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    return false;
  }

  // One line up to and including its LF. A last line without LF is lost.
  bool readLine(std::string& line) {
    line.clear();
    while (true) {
      if (at == have && !fill()) return false;
      const char* start = buf + at;
      const char* lf = static_cast<const char*>(memchr(start, '\n', have - at));
      size_t n = lf ? size_t(lf - start) + 1 : have - at;
      line.append(start, n);
      at += n;
      if (lf) return true;
    }
  }

  bool send(std::string_view text) {
    std::string out(text);
    out += "\r\n";
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT)) continue;
      return false;
    }
    return true;
  }
};

// The state of one mail transaction.
struct Envelope {
  std::string from;
  std::vector<std::string> to;
  void reset() {
    from.clear();
    to.clear();
  }
  // The envelope's header lines, each ended by CR LF.
  std::string headerLines() const {
    std::string out;
    if (!from.empty()) out += "X-Wendlor-Envelope-From: " + noCRLF(from) + "\r\n";
    if (!to.empty()) out += "X-Wendlor-Envelope-To: " + noCRLF(join(to, ", ")) + "\r\n";
    return out;
  }
};

// AUTH LOGIN: prompts for what the first line didn't give, accepts anything.
void authLogin(SmtpConn& c, const std::string& line) {
  std::string ignored;
  if (fields(line).size() < 3) {
    c.send("334 VXNlcm5hbWU6");
    c.readLine(ignored);
  }
  c.send("334 UGFzc3dvcmQ6");
  c.readLine(ignored);
  c.send("235 2.7.0 Accepted");
}

// Every other mechanism: one empty challenge when no initial response came.
void authOther(SmtpConn& c, const std::string& command) {
  std::string ignored;
  if (fields(command).size() < 3) {
    c.send("334 ");
    c.readLine(ignored);
  }
  c.send("235 2.7.0 Accepted");
}

// Gathers DATA lines up to the lone dot, undoing dot-stuffing; lines past the
// message cap are read and dropped. `msg` arrives holding the envelope lines,
// which don't count. False when the connection ends first.
bool readMessage(SmtpConn& c, size_t cap, std::string& msg) {
  size_t start = msg.size();
  std::string line;
  while (true) {
    if (!c.readLine(line)) return false;
    if (line == ".\r\n" || line == ".\n") return true;
    if (msg.size() - start >= cap) continue;
    if (startsWith(line, "..")) msg.append(line, 1);
    else msg += line;
  }
}

}  // namespace

std::string noCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

bool smtpPath(std::string_view line, std::string& path) {
  size_t colon = line.find(':');
  std::string rest = trimSpace(colon == std::string_view::npos ? "" : line.substr(colon + 1));
  if (rest.empty()) return false;
  size_t lt = rest.find('<');
  size_t gt = lt == std::string::npos ? std::string::npos : rest.find('>', lt);
  if (gt != std::string::npos) {
    path = rest.substr(lt + 1, gt - lt - 1);
    return true;
  }
  auto words = fields(rest);
  path = words.empty() ? "" : words[0];
  return true;
}

void smtpSession(int fd, const std::string& mailDir, const SmtpLimits& limits) {
  SmtpConn c(fd, limits);
  Envelope env;
  c.send(kGreeting);
  std::string line;
  while (c.readLine(line)) {
    std::string trimmed = trimSpace(line);
    std::string cmd = toUpper(trimmed);
    if (startsWith(cmd, "EHLO")) {
      c.send(kEhloReply);
    } else if (startsWith(cmd, "HELO")) {
      c.send("250 wendlor-panel");
    } else if (startsWith(cmd, "AUTH LOGIN")) {
      authLogin(c, trimmed);
    } else if (startsWith(cmd, "AUTH")) {
      authOther(c, cmd);
    } else if (startsWith(cmd, "MAIL") && contains(cmd, ":")) {
      std::string path;
      smtpPath(trimmed, path);  // nothing after the colon: the null reverse path, like "<>"
      env.from = path;
      env.to.clear();
      c.send("250 OK");
    } else if (startsWith(cmd, "RCPT") && contains(cmd, ":")) {
      std::string path;
      if (!smtpPath(trimmed, path)) {
        c.send("501 Syntax: RCPT TO:<address>");
        continue;
      }
      if (env.to.size() < limits.maxRecipients) env.to.push_back(path);
      c.send("250 OK");
    } else if (cmd == "RSET") {
      env.reset();
      c.send("250 OK");
    } else if (cmd == "NOOP" || startsWith(cmd, "MAIL") || startsWith(cmd, "RCPT")) {
      c.send("250 OK");
    } else if (cmd == "STARTTLS") {
      c.send("454 TLS not available on the local mail catcher");
    } else if (cmd == "DATA") {
      c.send("354 End data with <CR><LF>.<CR><LF>");
      std::string msg = env.headerLines();
      if (!readMessage(c, limits.messageCap, msg)) break;
      std::string id;
      if (saveMail(mailDir, msg, id).empty()) c.send("250 OK: caught by Wendlor Panel");
      else c.send("451 Could not save message");
      env.reset();
    } else if (cmd == "QUIT") {
      c.send("221 Bye");
      break;
    } else {
      c.send("502 Command not implemented");
    }
  }
  close(fd);
}
