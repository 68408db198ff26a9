#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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
// bounded by the session's deadline. Each message is bounded by its own size
// limit, everything else read by the session cap.
struct SmtpConn {
  int fd;
  Clock::time_point deadline;
  size_t sessionLeft;
  char buf[4096];
  size_t at = 0, have = 0;

  SmtpConn(int f, const SmtpLimits& lim) : fd(f), deadline(Clock::now() + lim.deadline), sessionLeft(lim.sessionCap) {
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

  // Ends the connection. Closed with input still unread, it would be reset,
  // and the client could lose the last reply ("500 Line too long" above
  // all): the sending side is shut first, and what the client still sends is
  // read and dropped, for a moment and a bounded amount at most.
  void finish() {
    shutdown(fd, SHUT_WR);
    deadline = std::min(deadline, Clock::now() + std::chrono::seconds(1));
    char sink[4096];
    for (size_t left = 256 * 1024; left > 0 && waitFor(POLLIN);) {
      ssize_t n = recv(fd, sink, std::min(sizeof sink, left), 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (n > 0) left -= size_t(n);
    }
    close(fd);
  }

  // Reads more input; false at the end of input, on a failure or at the deadline.
  bool fill() {
    while (waitFor(POLLIN)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        at = 0;
        have = size_t(n);
        return true;
      }
      if (n == 0) return false;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    return false;
  }

  // Counts `n` bytes against the session cap; false once it is used up.
  bool charge(size_t n) {
    if (n > sessionLeft) {
      sessionLeft = 0;
      return false;
    }
    sessionLeft -= n;
    return true;
  }

  enum class Read { line, tooLong, end };

  // One command line up to and including its LF, at most `cap` bytes. A last
  // line without LF is lost, and so is one past the session cap.
  Read readLine(std::string& line, size_t cap) {
    line.clear();
    while (true) {
      if (at == have && !fill()) return Read::end;
      const char* start = buf + at;
      const char* lf = static_cast<const char*>(memchr(start, '\n', have - at));
      size_t n = lf ? size_t(lf - start) + 1 : have - at;
      if (line.size() + n > cap) return Read::tooLong;
      if (!charge(n)) return Read::end;
      line.append(start, n);
      at += n;
      if (lf) return Read::line;
    }
  }

  // The next piece of a message line, so that a line of any length costs no
  // more than the read buffer: up to and including its LF (`lineEnds` set),
  // else at least `minLen` bytes of it. False at the end of input.
  bool readPiece(std::string& piece, bool& lineEnds, size_t minLen) {
    piece.clear();
    while (true) {
      if (at == have && !fill()) return false;
      const char* start = buf + at;
      const char* lf = static_cast<const char*>(memchr(start, '\n', have - at));
      size_t n = lf ? size_t(lf - start) + 1 : have - at;
      piece.append(start, n);
      at += n;
      lineEnds = lf != nullptr;
      if (lineEnds || piece.size() >= minLen) return true;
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

// A command line that is too long ends the session: nothing that long is SMTP.
bool lineTooLong(SmtpConn& c) {
  c.send("500 Line too long");
  return false;
}

// Reads a line the client owes (an AUTH answer, never looked at); false when
// the session must end.
bool readIgnored(SmtpConn& c, const SmtpLimits& lim) {
  std::string ignored;
  return c.readLine(ignored, lim.lineCap) != SmtpConn::Read::tooLong || lineTooLong(c);
}

// AUTH LOGIN: prompts for what the first line didn't give, accepts anything.
bool authLogin(SmtpConn& c, const std::string& line, const SmtpLimits& lim) {
  if (fields(line).size() < 3) {
    c.send("334 VXNlcm5hbWU6");
    if (!readIgnored(c, lim)) return false;
  }
  c.send("334 UGFzc3dvcmQ6");
  if (!readIgnored(c, lim)) return false;
  c.send("235 2.7.0 Accepted");
  return true;
}

// Every other mechanism: one empty challenge when no initial response came.
bool authOther(SmtpConn& c, const std::string& command, const SmtpLimits& lim) {
  if (fields(command).size() < 3) {
    c.send("334 ");
    if (!readIgnored(c, lim)) return false;
  }
  c.send("235 2.7.0 Accepted");
  return true;
}

enum class DataEnd { whole, tooLarge, cutOff };

// Streams DATA lines up to the lone dot into `w`, undoing dot-stuffing. The
// message is measured as it is stored, without the stuffed dots. One that
// passes `cap` is read to its end and dropped, what it brings past the cap
// counted against the session cap.
DataEnd readMessage(SmtpConn& c, size_t cap, MailWriter& w) {
  size_t size = 0;
  bool over = false, lineStart = true, lineEnds = false;
  std::string piece;
  while (true) {
    // Three bytes at a line's start tell the end mark and a stuffed dot apart.
    if (!c.readPiece(piece, lineEnds, lineStart ? 3 : 1)) return DataEnd::cutOff;
    size_t skip = 0;
    if (lineStart) {
      if (piece == ".\r\n" || piece == ".\n") return over ? DataEnd::tooLarge : DataEnd::whole;
      if (startsWith(piece, "..")) skip = 1;
    }
    lineStart = lineEnds;
    if (!over && size + piece.size() - skip > cap) {
      over = true;
      w.abort();
    }
    if (over) {
      if (!c.charge(piece.size())) return DataEnd::cutOff;
      continue;
    }
    size += piece.size() - skip;
    w.write(piece.data() + skip, piece.size() - skip);
  }
}

std::string sizeRefusal(const SmtpLimits& lim) {
  return sprintf_("552 Message exceeds the maximum size of %zu bytes", lim.messageCap);
}

}  // namespace

std::string noCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

bool looksLikeHTTP(std::string_view line) {
  if (line.find(" HTTP/") != std::string_view::npos) return true;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string word = toUpper(std::string(line.substr(0, colon)));
  if (startsWith(word, "MAIL") || startsWith(word, "RCPT")) return false;
  for (char ch : word)
    if (!isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
  return true;
}

bool mailSizeParam(std::string_view line, size_t& size) {
  std::string upper = toUpper(std::string(line));
  size_t at = upper.find(" SIZE=");
  if (at == std::string::npos) return false;
  const char* digits = upper.c_str() + at + 6;
  if (!isdigit(static_cast<unsigned char>(*digits))) return false;
  errno = 0;
  unsigned long long n = strtoull(digits, nullptr, 10);
  size = errno == ERANGE || n > SIZE_MAX ? SIZE_MAX : size_t(n);
  return true;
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
  bool mailSeen = false;
  c.send(kGreeting);
  std::string line;
  while (true) {
    SmtpConn::Read got = c.readLine(line, limits.lineCap);
    if (got == SmtpConn::Read::end) break;
    if (got == SmtpConn::Read::tooLong) {
      lineTooLong(c);
      break;
    }
    std::string trimmed = trimSpace(line);
    std::string cmd = toUpper(trimmed);
    // A browser's request, sent here by a web page: no reply, nothing filed.
    if (!mailSeen && looksLikeHTTP(trimmed)) break;
    if (startsWith(cmd, "EHLO")) {
      c.send(kEhloReply);
    } else if (startsWith(cmd, "HELO")) {
      c.send("250 wendlor-panel");
    } else if (startsWith(cmd, "AUTH LOGIN")) {
      if (!authLogin(c, trimmed, limits)) break;
    } else if (startsWith(cmd, "AUTH")) {
      if (!authOther(c, cmd, limits)) break;
    } else if (startsWith(cmd, "MAIL") && contains(cmd, ":")) {
      size_t declared = 0;
      if (mailSizeParam(trimmed, declared) && declared > limits.messageCap) {
        c.send(sizeRefusal(limits));
        continue;
      }
      std::string path;
      smtpPath(trimmed, path);  // nothing after the colon: the null reverse path, like "<>"
      env.from = path;
      env.to.clear();
      mailSeen = true;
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
      MailWriter w(mailDir);
      if (w.begin().empty()) w.write(env.headerLines());  // else the commit below fails
      DataEnd end = readMessage(c, limits.messageCap, w);
      if (end == DataEnd::cutOff) break;
      std::string id;
      if (end == DataEnd::tooLarge) c.send(sizeRefusal(limits));
      else if (w.commit(id).empty()) c.send("250 OK: caught by Wendlor Panel");
      else c.send("451 Could not save message");
      env.reset();
    } else if (cmd == "QUIT") {
      c.send("221 Bye");
      break;
    } else {
      c.send("502 Command not implemented");
    }
  }
  c.finish();
}
