// Fetching and unpacking the tunnel client, and its configuration text. The
// program only ever comes over the verified or pinned client of the server a
// share goes through, is taken from the archive by its exact name as a
// regular file, and every file on the way is written without following links.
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

// Opens for writing without following a link at the last step.
int openNoFollow(const std::string& path, mode_t mode, std::string& err) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) err = "open " + path + ": " + errnoText(errno);
  return fd;
}

// A TOML value: a JSON string literal with any line break taken out.
std::string tomlString(const std::string& s) {
  std::string clean;
  for (char c : s)
    if (c != '\r' && c != '\n') clean += c;
  return encodeJson(Json(clean));
}

// Downloads the archive into `archive`; "" or the error.
std::string download(const Server& server, const TunnelClient& client, const std::string& archive) {
  QueryMap q{{"r", "tunnel-get"}, {"t", client.Key}, {"os", "bin"}, {"arch", tunnelArch()}};
  std::string reason, writeErr;
  int fd = -1;
  size_t written = 0;
  HttpAnswer answer;
  AnswerSink sink = [&](int status, const char* data, size_t n) {
    if (status != 200) {
      reason.append(data, std::min(n, kMaxReason - reason.size()));
      return reason.size() < kMaxReason;
    }
    if (fd < 0 && (fd = openNoFollow(archive, 0666, writeErr)) < 0) return false;
    size_t take = std::min(n, kMaxProgram - written);
    writeErr = writeAllFd(fd, data, take);
    written += take;
    return writeErr.empty() && written < kMaxProgram;
  };
  ServerError e = server.call("GET", "/", &q, nullptr, kDownloadTimeout, sink, answer);
  if (fd >= 0 && close(fd) != 0 && writeErr.empty()) writeErr = "close " + archive + ": " + errnoText(errno);
  if (!writeErr.empty()) return writeErr;
  if (e.failed()) return e.text;
  if (answer.status != 200) return "couldn't download the tunnel client: " + trimSpace(reason);
  if (fd < 0) {  // an empty body: an empty archive, which unpacking then refuses
    if ((fd = openNoFollow(archive, 0666, writeErr)) < 0) return writeErr;
    close(fd);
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

std::string writeTo(const std::string& dest, const FrpcSource& source) {
  std::string err;
  int fd = openNoFollow(dest, 0755, err);
  if (fd < 0) return err;
  char buf[64 * 1024];
  size_t total = 0;
  while (total < kMaxProgram) {
    long n = source(buf, std::min(sizeof buf, kMaxProgram - total), err);
    if (n < 0) {
      close(fd);
      return err;
    }
    if (n == 0) break;
    err = writeAllFd(fd, buf, size_t(n));
    if (!err.empty()) {
      close(fd);
      return "write " + dest + ": " + err;
    }
    total += size_t(n);
  }
  if (close(fd) != 0) return "close " + dest + ": " + errnoText(errno);
  return "";
}

std::string untarOne(const std::string& archivePath, const std::string& name, const std::string& dest) {
  archive* ar = archive_read_new();
  archive_read_support_filter_gzip(ar);
  archive_read_support_format_tar(ar);
  std::string result;
  if (archive_read_open_filename(ar, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    result = archive_error_string(ar) ? archive_error_string(ar) : "can't open " + archivePath;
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
    result = writeTo(dest, [ar](char* buf, size_t len, std::string& err) -> long {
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
  std::string archive = a.path("tmp/frpc-download");
  err = download(server, client, archive);
  if (err.empty()) {
    std::string part = program + ".part";
    std::string e = untarOne(archive, "frpc", part);
    if (!e.empty()) {
      unlink(part.c_str());
      err = "couldn't unpack the tunnel client: " + e;
    } else {
      chmod(part.c_str(), 0755);
      if (rename(part.c_str(), program.c_str()) != 0) err = "rename " + part + ": " + errnoText(errno);
    }
  }
  unlink(archive.c_str());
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
