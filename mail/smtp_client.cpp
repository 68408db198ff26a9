/*
 * Sends one finished message over SMTP, either to the relay named in the settings or to the local
 * catcher. Each send builds one RelayConn: connectTo opens a non-blocking socket, readReply takes
 * the 220 greeting, hello fills the EHLO keyword map, and then come optional TLS, AUTH PLAIN
 * through signIn, envelope for MAIL and RCPT, data for the text, and QUIT. Every read and write
 * waits through poll against the connection's single deadline, so a silent server ends with "i/o
 * timeout" instead of blocking. Errors travel as strings, empty meaning success, and each step
 * runs only when the one before it returned empty.
 */
#include "mail/smtp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

#include "core/files.h"
#include "core/settings.h"
#include "core/text.h"
#include "mail/mime.h"

namespace {

using Clock = std::chrono::steady_clock;

// One budget for all the resolved addresses together: giveUp is computed once, so a slow first
// address leaves less time for the next.
constexpr int kConnectSeconds = 20;
constexpr int kDialogueSeconds = 120;
// The cap counts the reply's consumed lines plus whatever is still buffered without a line end.
constexpr size_t kMaxReplyBytes = 65536;  // one reply, all its lines

// One reply of the server: its code and its lines' texts.
struct Reply {
  // Zero means no line has been read yet; readReply relies on this to check that later lines
  // repeat the first line's code.
  int code = 0;
  std::string text;
  // As a failure reads: "535 5.7.8 Authentication failed".
  std::string error() const { return std::to_string(code) + " " + text; }
};

// Reports only the oldest queued OpenSSL error and drops the rest; "handshake failed" stands in
// when the queue is empty.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// One connection to an SMTP server, plain or through TLS, with one deadline
// for every read and write.
struct RelayConn {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // After connectTo succeeds, this is one 120-second deadline for the whole dialogue, never
  // extended per command.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(kDialogueSeconds);
  // Bytes received but not yet taken as reply lines; these may already include the start of the
  // next reply.
  std::string buf;
  std::map<std::string, std::string> ext;  // EHLO keywords (upper case) and their parameters

  // Frees the SSL object before the context it was made from, then closes the socket.
  ~RelayConn() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }

  // Waits until the socket is ready for `events`; "" or the error text.
  std::string wait(short events) {
    for (;;) {
      // Each pass recomputes the time left, so an EINTR or an empty poll wakeup never extends the
      // deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return "i/o timeout";
      pollfd p{fd, events, 0};
      // The timeout is capped so the conversion to int cannot overflow; a poll that merely times
      // out loops back to the deadline check.
      int n = poll(&p, 1, int(std::min<long long>(left, 1000000)));
      if (n > 0) return "";
      if (n < 0 && errno != EINTR) return errnoText(errno);
    }
  }

  std::string connectTo(const std::string& host, int port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) return "lookup " + host + ": " + gai_strerror(rc);
    std::string err = "no address";
    auto giveUp = Clock::now() + std::chrono::seconds(kConnectSeconds);
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      // Non-blocking, so connect returns EINPROGRESS and its completion is awaited under the
      // connect budget.
      fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        err = errnoText(errno);
        continue;
      }
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
      if (errno == EINPROGRESS) {
        deadline = giveUp;
        err = wait(POLLOUT);
        int soErr = 0;
        socklen_t len = sizeof soErr;
        // SO_ERROR carries the outcome of the asynchronous connect; zero means it succeeded.
        if (err.empty() && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) break;
        if (err.empty()) err = errnoText(soErr);
      } else {
        err = errnoText(errno);
      }
      // A failed address is closed and the next one tried; err keeps the last failure, which is
      // reported if none connects.
      close(fd);
      fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) return err;
    // Connecting used giveUp as its deadline; the dialogue gets a fresh one.
    deadline = Clock::now() + std::chrono::seconds(kDialogueSeconds);
    return "";
  }

  // TLS over the open connection, the server's certificate checked against
  // the system's trust store and its name against `host`.
  std::string startTls(const std::string& host) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return sslErrorText();
    SSL_CTX_set_default_verify_paths(ctx);
    // With peer verification on, the handshake itself fails on a certificate that does not verify.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    if (!ssl) return sslErrorText();
    SSL_set_fd(ssl, fd);
    // Large enough for either address family; only the success of parsing matters here.
    in6_addr ip{};
    bool isIP = inet_pton(AF_INET, host.c_str(), &ip) == 1 || inet_pton(AF_INET6, host.c_str(), &ip) == 1;
    if (isIP) {
      // An IP literal is matched against the certificate's IP entries and sends no SNI; a name
      // gets both SNI and a host-name check.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(ssl);
      if (rc == 1) return "";
      int e = SSL_get_error(ssl, rc);
      std::string err;
      if (e == SSL_ERROR_WANT_READ) err = wait(POLLIN);
      else if (e == SSL_ERROR_WANT_WRITE) err = wait(POLLOUT);
      else {
        // Checked first so that a rejected certificate is reported as such, not as the generic SSL
        // error.
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
        // A syscall error with an empty OpenSSL queue is the peer closing the connection
        // mid-handshake.
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return "EOF";
        return sslErrorText();
      }
      if (!err.empty()) return err;
    }
  }

  std::string writeAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      if (ssl) {
        ERR_clear_error();
        // Chunks are capped at 1 MiB because SSL_write takes an int length.
        int n = SSL_write(ssl, data.data() + off, int(std::min<size_t>(data.size() - off, 1 << 20)));
        if (n > 0) {
          off += size_t(n);
          continue;
        }
        int e = SSL_get_error(ssl, n);
        std::string err = e == SSL_ERROR_WANT_READ ? wait(POLLIN) : e == SSL_ERROR_WANT_WRITE ? wait(POLLOUT) : sslErrorText();
        if (!err.empty()) return err;
      } else {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
          off += size_t(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte send or EAGAIN falls through to waiting for the socket to become writable.
        if (n < 0 && errno != EAGAIN) return errnoText(errno);
        std::string err = wait(POLLOUT);
        if (!err.empty()) return err;
      }
    }
    return "";
  }

  // Reads more bytes into the buffer; "" or the error text ("EOF" at the end).
  std::string fill() {
    char tmp[4096];
    for (;;) {
      if (ssl) {
        ERR_clear_error();
        int n = SSL_read(ssl, tmp, sizeof tmp);
        if (n > 0) {
          buf.append(tmp, size_t(n));
          return "";
        }
        int e = SSL_get_error(ssl, n);
        // A clean TLS close and a bare socket close both read as "EOF".
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) return "EOF";
        std::string err = e == SSL_ERROR_WANT_READ ? wait(POLLIN) : e == SSL_ERROR_WANT_WRITE ? wait(POLLOUT) : sslErrorText();
        if (!err.empty()) return err;
      } else {
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n > 0) {
          buf.append(tmp, size_t(n));
          return "";
        }
        if (n == 0) return "EOF";
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return errnoText(errno);
        std::string err = wait(POLLIN);
        if (!err.empty()) return err;
      }
    }
  }

  // One reply, all its lines: "250-..." lines go on, "250 ..." ends it.
  std::string readReply(Reply& r) {
    // Example: "250-mx\r\n250 SIZE 100\r\n" gives code 250 and text "mx\nSIZE 100".
    r = Reply{};
    size_t used = 0;
    for (;;) {
      size_t lf = buf.find('\n');
      while (lf == std::string::npos) {
        if (buf.size() + used > kMaxReplyBytes) return "the server's reply is too long";
        std::string err = fill();
        if (!err.empty()) return err;
        lf = buf.find('\n');
      }
      std::string line = buf.substr(0, lf);
      buf.erase(0, lf + 1);
      used += line.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line needs three digits, followed by nothing, a space, or a hyphen; anything else aborts
      // the reply.
      if (line.size() < 3 || !isdigit((unsigned char)line[0]) || !isdigit((unsigned char)line[1]) ||
          !isdigit((unsigned char)line[2]) || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        return "short response: " + line;
      int code = std::stoi(line.substr(0, 3));
      if (r.code && code != r.code) return "mismatched response code: " + line;
      r.code = code;
      if (!r.text.empty()) r.text += "\n";
      // Text starts after the separator; a bare "250" adds an empty line.
      r.text += line.size() > 4 ? line.substr(4) : "";
      if (line.size() == 3 || line[3] == ' ') return "";
    }
  }

  // Sends one command line and reads the reply; "" when its code is `want`
  // (or `alt`), else the reply as the failure.
  std::string cmd(const std::string& line, int want, Reply& r, int alt = 0) {
    std::string err = writeAll(line + "\r\n");
    if (err.empty()) err = readReply(r);
    if (!err.empty()) return err;
    // With alt 0 only `want` passes; RCPT uses alt 251 so a forwarded recipient also counts as
    // accepted.
    if (r.code != want && r.code != (alt ? alt : want)) return r.error();
    return "";
  }

  std::string hello() {
    Reply r;
    // Cleared because after STARTTLS the keywords must come from the new EHLO alone; the HELO
    // fallback leaves the map empty, so no STARTTLS or AUTH is attempted.
    ext.clear();
    std::string err = writeAll("EHLO localhost\r\n");
    if (err.empty()) err = readReply(r);
    if (!err.empty()) return err;
    if (r.code != 250) return cmd("HELO localhost", 250, r);
    auto lines = split(r.text, "\n");
    for (size_t i = 1; i < lines.size(); i++) {
      std::string l = trimSpace(lines[i]);
      size_t sp = l.find(' ');
      ext[toUpper(l.substr(0, sp))] = sp == std::string::npos ? "" : l.substr(sp + 1);
    }
    return "";
  }

  // MAIL FROM with the parameters the server takes, then one RCPT TO each.
  std::string envelope(const std::string& sender, const std::vector<std::string>& rcpts, std::string& who,
                       bool& senderFailed) {
    std::string line = "MAIL FROM:<" + sender + ">";
    // Each parameter is added only when the server advertised the matching extension.
    if (ext.count("8BITMIME")) line += " BODY=8BITMIME";
    if (ext.count("SMTPUTF8")) line += " SMTPUTF8";
    Reply r;
    // Set before MAIL, so any failure of that command blames the sender; afterwards `who` names
    // the recipient that was refused.
    senderFailed = true;
    std::string err = cmd(line, 250, r);
    if (!err.empty()) return err;
    senderFailed = false;
    for (auto& rc : rcpts) {
      who = rc;
      err = cmd("RCPT TO:<" + rc + ">", 250, r, 251);
      if (!err.empty()) return err;
    }
    return "";
  }

  // DATA, the message dot-stuffed, and the final dot. `finalFailed` tells a
  // refusal of the finished message from a failure of the command or the write.
  std::string data(const std::string& msg, bool& finalFailed) {
    finalFailed = false;
    Reply r;
    std::string err = cmd("DATA", 354, r);
    if (!err.empty()) return err;
    std::string out;
    // Leaves about 2% of headroom for the dots added by stuffing.
    out.reserve(msg.size() + msg.size() / 50 + 8);
    bool lineStart = true;
    for (char c : msg) {
      // A leading dot on any line, including the first, is doubled so the server does not take it
      // as the terminator.
      if (lineStart && c == '.') out += '.';
      out += c;
      lineStart = c == '\n';
    }
    // Makes sure the closing dot sits on a line of its own.
    if (!out.empty() && !endsWith(out, "\r\n")) out += "\r\n";
    out += ".\r\n";
    err = writeAll(out);
    if (!err.empty()) return err;
    // Only from this point does an error mean the server refused the message itself.
    finalFailed = true;
    err = readReply(r);
    if (err.empty() && r.code != 250) err = r.error();
    return err;
  }
};

std::string joinHostPort(const std::string& host, int port) {
  // IPv6 literals are bracketed: "::1" with port 25 gives "[::1]:25".
  return (contains(host, ":") ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

constexpr const char* kAppPasswordHint =
    " \u2014 Gmail and most big providers want an app password here: turn on 2-Step Verification in your "
    "account's security settings, make an app password there and use it instead of your normal password";

std::string signIn(RelayConn& c, const Settings& s) {
  // No sign-in when no user is set or the server did not advertise AUTH.
  if (s.RelayUser.empty() || !c.ext.count("AUTH")) return "";
  // The PLAIN token is NUL, user, NUL, password, then base64-encoded.
  std::string token = std::string(1, '\0') + s.RelayUser + std::string(1, '\0') + s.RelayPass;
  Reply r;
  std::string err = c.cmd("AUTH PLAIN " + encodeBase64(token), 235, r);
  // A 334 reply means the server wants another exchange; "*" cancels it and its reply is ignored.
  if (!err.empty() && r.code == 334) {
    c.cmd("*", 501, r);
    err = "unexpected server challenge";
  }
  if (err.empty()) return "";
  // The hint is added for hosts containing "gmail" or for replies carrying 535 or 5.7.8.
  if (contains(toLower(s.RelayHost), "gmail") || contains(err, "5.7.8") || contains(err, "535")) err += kAppPasswordHint;
  return "sign-in to " + s.RelayHost + " failed: " + err;
}

}  // namespace

int relayPortOf(const Settings& s) {
  // A port of zero picks the default: 465 for ssl, 25 for none, and 587 (STARTTLS) for any other
  // setting.
  if (s.RelayPort != 0) return int(s.RelayPort);
  if (s.RelaySecurity == "ssl") return 465;
  if (s.RelaySecurity == "none") return 25;
  return 587;
}

bool relayIsLocal(const std::string& host) {
  std::string h = toLower(host);
  // Only these three exact spellings count as local, compared without regard to case.
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

std::string relaySend(const Settings& s, const std::string& sender, const std::vector<std::string>& recipients,
                      const std::string& data) {
  const std::string& host = s.RelayHost;
  std::string addr = joinHostPort(host, relayPortOf(s));
  bool plain = s.RelaySecurity == "none";
  // Refuses before connecting, so credentials are never sent in clear to a remote host.
  if (plain && !s.RelayUser.empty() && !relayIsLocal(host))
    return "the password for " + host + " would travel unencrypted with security None: choose STARTTLS or SSL in "
           "Settings, or leave the user name empty";
  RelayConn c;
  std::string err = c.connectTo(host, relayPortOf(s));
  // With "ssl", TLS starts right after the TCP connect, before the greeting is read.
  if (err.empty() && s.RelaySecurity == "ssl") err = c.startTls(host);
  if (!err.empty()) return "couldn't connect to " + addr + ": " + err;
  Reply r;
  err = c.readReply(r);
  if (err.empty() && r.code != 220) err = r.error();
  if (!err.empty()) return addr + ": " + err;
  err = c.hello();
  if (!err.empty()) return err;
  // Any setting other than ssl and none requires STARTTLS, followed by a fresh EHLO over the
  // encrypted channel.
  if (s.RelaySecurity != "ssl" && !plain) {
    if (!c.ext.count("STARTTLS")) return addr + " doesn't offer STARTTLS: choose SSL (port 465) or None in Settings";
    err = c.cmd("STARTTLS", 220, r);
    if (err.empty()) err = c.startTls(host);
    if (err.empty()) err = c.hello();
    if (!err.empty()) return "secure connection to " + addr + " failed: " + err;
  }
  err = signIn(c, s);
  if (!err.empty()) return err;
  std::string who;
  bool senderFailed = false;
  err = c.envelope(sender, recipients, who, senderFailed);
  if (!err.empty() && senderFailed) return host + " refused the sender " + sender + ": " + err;
  if (!err.empty()) return host + " refused " + who + ": " + err;
  bool finalFailed = false;
  err = c.data(data, finalFailed);
  if (!err.empty()) return finalFailed ? host + " didn't accept the email: " + err : err;
  // The QUIT reply decides the result, so an unexpected reply there is returned as an error even
  // after the message was accepted.
  return c.cmd("QUIT", 221, r);
}

std::string catcherSend(int port, const std::string& sender, const std::vector<std::string>& recipients,
                        const std::string& data) {
  std::string addr = "127.0.0.1:" + std::to_string(port);
  RelayConn c;
  std::string err = c.connectTo("127.0.0.1", port);
  if (!err.empty()) return "couldn't connect to " + addr + ": " + err;
  Reply r;
  err = c.readReply(r);
  if (err.empty() && r.code != 220) err = r.error();
  if (err.empty()) err = c.hello();
  if (err.empty() && c.ext.count("STARTTLS")) {
    err = c.cmd("STARTTLS", 220, r);
    if (err.empty()) err = c.startTls("127.0.0.1");
    if (err.empty()) err = c.hello();
  }
  std::string who;
  bool senderFailed = false, finalFailed = false;
  if (err.empty()) err = c.envelope(sender, recipients, who, senderFailed);
  if (err.empty()) err = c.data(data, finalFailed);
  if (err.empty()) err = c.cmd("QUIT", 221, r);
  return err;
}
