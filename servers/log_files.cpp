#include "servers/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/routes.h"
#include "core/text.h"

namespace {

// However large a log grows, a request reads no more than this from its end.
constexpr off_t kTailWindow = 2 * 1024 * 1024;
constexpr size_t kDefaultPageLines = 400, kMinLines = 10, kMaxLines = 5000;

const std::vector<std::pair<std::string, std::string>>& logFileTable() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"apache-error", "logs/apache_error.log"}, {"apache-access", "logs/apache_access.log"},
      {"php-error", "logs/php_error.log"},       {"mysql-error", "logs/mysql_error.log"},
      {"panel", "logs/panel.log"},               {"apache-console", "logs/apache_console.log"},
      {"mysql-console", "logs/mysql_console.log"},
  };
  return table;
}

std::string logPath(const App& a, const std::string& name) {
  auto files = logFiles(a);
  auto it = files.find(name);
  return it == files.end() ? "" : it->second;
}

// Reads [start, end) of the file in one read; false when the read fails.
bool readWindow(int fd, off_t start, off_t end, std::string& out) {
  out.assign(size_t(end - start), '\0');
  if (out.empty()) return true;
  ssize_t got = pread(fd, out.data(), out.size(), start);
  if (got < 0) return false;
  // A file that shrank meanwhile gives what is still there.
  out.resize(size_t(got));
  return true;
}

ApiResult logEndpoint(App& a, const Request& r, const std::vector<std::string>&) {
  if (r.method == "GET") {
    Json out;
    std::string err = readLogAnswer(a, r.query("name"), r.query("lines"), out);
    if (!err.empty()) return ApiResult::fail(err);
    return ApiResult::ok(out);
  }
  std::string err = changeLog(a, r.body());
  if (!err.empty()) return ApiResult::fail(err);
  return ApiResult::ok(okResp());
}

}  // namespace

std::map<std::string, std::string> logFiles(const App& a) {
  std::map<std::string, std::string> files;
  for (auto& [id, rel] : logFileTable()) files[id] = a.path(rel);
  return files;
}

std::vector<std::string> tailLinesBig(const std::string& path, size_t n) {
  int fd = openRegularNoFollow(path, O_RDONLY);
  if (fd < 0) return {};
  struct stat st{};
  std::string data;
  off_t start = 0;
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    start = st.st_size > kTailWindow ? st.st_size - kTailWindow : 0;
    ok = readWindow(fd, start, st.st_size, data);
  }
  close(fd);
  if (!ok) return {};
  data = replaceAll(std::move(data), "\r\n", "\n");
  while (!data.empty() && data.back() == '\n') data.pop_back();
  auto lines = split(data, "\n");
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());
  if (n < lines.size()) lines.erase(lines.begin(), lines.end() - long(n));
  return lines;
}

size_t logLineCount(const std::string& lines) {
  const char* s = lines.c_str();
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f') s++;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE || n < static_cast<long long>(kMinLines) || n > static_cast<long long>(kMaxLines)) return kDefaultPageLines;
  return size_t(n);
}

std::string readLogAnswer(const App& a, const std::string& name, const std::string& lines, Json& out) {
  std::string path = logPath(a, name);
  if (path.empty()) return "unknown log";
  size_t n = logLineCount(lines);
  struct stat st{};
  out = Json::object();
  out["path"] = path;
  // A link or anything but a regular file in logs/ is not a log: shown and
  // emptied through, it would hand out or wipe whatever it points at.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out["lines"] = Json::array();
    out["size"] = 0;
    out["missing"] = true;
    return "";
  }
  out["lines"] = Json::array();
  for (auto& l : tailLinesBig(path, n)) out["lines"].push_back(l);
  out["size"] = (long long)st.st_size;
  out["modified"] = formatLocal(st.st_mtime, "%H:%M:%S");
  return "";
}

std::string changeLog(const App& a, const std::string& body) {
  Json j;
  std::string err = parseJsonObjectBody(body, j);
  std::string action, name;
  if (err.empty()) {
    FieldReader fr(j);
    fr.str("Action", action);
    fr.str("Name", name);
    err = fr.err;
  }
  if (!err.empty()) return err;
  std::string path = logPath(a, name);
  if (path.empty() || action != "clear") return "unknown log";
  // Emptied in place: the servers keep appending to the file they have open.
  // Like a missing log, anything but a regular file is left as it is.
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return "truncate " + path + ": " + errnoText(ENOENT);
  int fd = openRegularNoFollow(path, O_WRONLY);
  if (fd < 0) return "truncate " + path + ": " + errnoText(errno == ELOOP || errno == EINVAL ? ENOENT : errno);
  int rc = ftruncate(fd, 0);
  int e = errno;
  close(fd);
  if (rc != 0) return "truncate " + path + ": " + errnoText(e);
  return "";
}

static RouteRegistrar logRoute("log", true, logEndpoint);
