// Fetching and unpacking the tunnel client, and its configuration text. The
// program only ever comes over the verified or pinned client of the server a
// share goes through, is taken from the archive by its exact name as a
// regular file, and every file on the way is made exclusively under a name
// nobody else can make first, never through a link.
#include "sharing/frpc.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/private_file.h"
#include "core/text.h"
#include "sharing/server.h"

namespace {

constexpr size_t kMaxProgram = 200u << 20;
constexpr size_t kMaxReason = 4096;
constexpr std::chrono::seconds kDownloadTimeout{600};

std::mutex downloadMu;

bool regularFile(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A TOML value: a JSON string literal with any line break taken out.
std::string tomlString(const std::string& s) {
  std::string clean;
  for (char c : s)
    if (c != '\r' && c != '\n') clean += c;
  return encodeJson(Json(clean));
}

// Downloads the archive into the open file `archive`; "" or the error.
std::string download(const Server& server, const TunnelClient& client, PartFile& archive) {
  QueryMap q{{"r", "tunnel-get"}, {"t", client.Key}, {"os", "bin"}, {"arch", tunnelArch()}};
  std::string reason, writeErr;
  size_t written = 0;
  HttpAnswer answer;
  AnswerSink sink = [&](int status, const char* data, size_t n) {
    if (status != 200) {
      reason.append(data, std::min(n, kMaxReason - reason.size()));
      return reason.size() < kMaxReason;
    }
    size_t take = std::min(n, kMaxProgram - written);
    if (std::string err = writeAllFd(archive.fd, data, take); !err.empty())
      writeErr = "write " + archive.tmpPath + ": " + err;
    written += take;
    return writeErr.empty() && written < kMaxProgram;
  };
  ServerError e = server.call("GET", "/", &q, nullptr, kDownloadTimeout, sink, answer);
  if (!writeErr.empty()) return writeErr;
  if (e.failed()) return e.text;
  if (answer.status != 200) return "couldn't download the tunnel client: " + trimSpace(reason);
  return "";
}

// Reads the next piece of a source into buf; the count, 0 at the end, or -1
// with the error in `err`.
using FrpcSource = std::function<long(char* buf, size_t len, std::string& err)>;

// Writes at most 200 MiB of `source` to the open file `fd` (`shown` in errors).
std::string writeTo(int fd, const std::string& shown, const FrpcSource& source) {
  char buf[64 * 1024];
  size_t total = 0;
  std::string err;
  while (total < kMaxProgram) {
    long n = source(buf, std::min(sizeof buf, kMaxProgram - total), err);
    if (n < 0) return err;
    if (n == 0) break;
    err = writeAllFd(fd, buf, size_t(n));
    if (!err.empty()) return "write " + shown + ": " + err;
    total += size_t(n);
  }
  return "";
}

}  // namespace

const char* tunnelArch() {
#if defined(__aarch64__)
  return "linux_arm64";
#else
  return "linux_amd64";
#endif
}

std::string untarOne(int archiveFd, const std::string& name, int destFd, const std::string& shown) {
  if (lseek(archiveFd, 0, SEEK_SET) != 0) return "read the download: " + errnoText(errno);
  archive* ar = archive_read_new();
  archive_read_support_filter_gzip(ar);
  archive_read_support_format_tar(ar);
  std::string result;
  if (archive_read_open_fd(ar, archiveFd, 64 * 1024) != ARCHIVE_OK) {
    result = archive_error_string(ar) ? archive_error_string(ar) : "can't read the download";
    archive_read_free(ar);
    return result;
  }
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(ar, &entry);
    if (rc == ARCHIVE_EOF) {
      result = name + " not found in the download";
      break;
    }
    if (rc < ARCHIVE_WARN) {
      result = archive_error_string(ar) ? archive_error_string(ar) : "broken archive";
      break;
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    if (baseName(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "") != name) continue;
    result = writeTo(destFd, shown, [ar](char* buf, size_t len, std::string& err) -> long {
      la_ssize_t n = archive_read_data(ar, buf, len);
      if (n < 0) err = archive_error_string(ar) ? archive_error_string(ar) : "broken archive";
      return long(n);
    });
    break;
  }
  archive_read_free(ar);
  return result;
}

std::string ensureFrpc(App& a, const Server& server, const TunnelClient& client, std::string& err) {
  std::lock_guard<std::mutex> l(downloadMu);
  err.clear();
  std::string program = a.path("tools/frpc");
  if (regularFile(program)) return program;
  if (std::find(client.Arches.begin(), client.Arches.end(), tunnelArch()) == client.Arches.end()) {
    err = std::string("the server has no tunnel client for ") + tunnelArch();
    return "";
  }
  a.log("sites", "info", "Downloading the tunnel client from " + server.Name + "…");
  mkdirAll(a.path("tools"), 0755);
  mkdirAll(a.path("tmp"), 0755);
  // Root runs the program: the archive and the unpacked program are files
  // made exclusively under names with a random part, and the archive is read
  // back through its open descriptor. Both go when this returns, unless the
  // program took its final name.
  PartFile archive, part;
  err = archive.create(a.path("tmp/frpc-download"), 0666);
  if (err.empty()) err = download(server, client, archive);
  if (err.empty()) err = part.create(program, 0755);
  if (err.empty()) {
    if (std::string e = untarOne(archive.fd, "frpc", part.fd, part.tmpPath); !e.empty())
      err = "couldn't unpack the tunnel client: " + e;
  }
  if (err.empty()) {
    fchmod(part.fd, 0755);
    if (!part.closeFile()) err = "close " + part.tmpPath + ": " + errnoText(errno);
    else if (!part.moveTo(program)) err = "rename " + part.tmpPath + ": " + errnoText(errno);
  }
  if (!err.empty()) return "";
  a.log("sites", "ok", "Tunnel client installed.");
  return program;
}

std::string frpcConfig(int port, const TunnelClient& c) {
  std::string url;
  for (char ch : c.URL)
    if (ch != '\r' && ch != '\n') url += ch;
  TextLines t;
  t << "# Wendlor Tunnel: " + url + " (made by Wendlor Panel)";
  t << "serverAddr = " + tomlString(c.ServerAddr);
  t << "serverPort = " + std::to_string(c.ServerPort);
  t << "loginFailExit = true";
  t << "auth.token = " + tomlString(c.AuthToken);
  t << "user = " + tomlString(c.User);
  t << "metadatas.token = " + tomlString(c.Key);
  t << "transport.tls.enable = true";
  t << "log.to = \"console\"";
  t << "log.level = \"info\"";
  t << "log.disablePrintColor = true";
  t << "";
  t << "[[proxies]]";
  t << "name = " + tomlString(c.Name);
  t << "type = \"http\"";
  t << "localIP = \"127.0.0.1\"";
  t << "localPort = " + std::to_string(port);
  t << "subdomain = " + tomlString(c.Name);
  return t.text;
}
