#include "cli/logs_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>
#include <utility>

#include "cli/flags.h"
#include "core/files.h"
#include "core/text.h"
#include "servers/log_files.h"

namespace {

constexpr const char* kDefaultLog = "apache-error";
constexpr int kDefaultLines = 40;
constexpr auto kFollowPause = std::chrono::milliseconds(500);

// Log names and aliases with their files under logs/.
const std::vector<std::pair<std::string, std::string>>& logTable() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"apache-error", "apache_error.log"},   {"apache", "apache_error.log"},
      {"apache-access", "apache_access.log"}, {"access", "apache_access.log"},
      {"nginx-error", "nginx_error.log"},     {"nginx", "nginx_error.log"},
      {"nginx-access", "nginx_access.log"},   {"php-error", "php_error.log"},
      {"php", "php_error.log"},               {"mysql-error", "mysql_error.log"},
      {"mysql", "mysql_error.log"},           {"redis", "redis.log"},
      {"postgres", "postgres_console.log"},   {"pg", "postgres_console.log"},
      {kActivityLogName, "panel.log"},
  };
  return table;
}

// The leading number of a flag value, as scanf's "%d" reads it; false when
// the text doesn't start with one.
bool leadingInt(const std::string& s, int& out) {
  return std::sscanf(s.c_str(), "%d", &out) == 1;
}

void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Prints what is appended to the file from now on; runs until interrupted.
std::string follow(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + errnoText(errno);
  off_t pos = lseek(fd, 0, SEEK_END);
  if (pos < 0) pos = 0;
  char buf[4096];
  // A character cut by the end of a read waits for its other bytes, so that
  // it isn't shown as escaped stray bytes.
  std::string pending;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      pending.append(buf, size_t(n));
      size_t keep = incompleteUTF8Tail(pending);
      writeOut(terminalLines(std::string_view(pending).substr(0, pending.size() - keep)));
      pending.erase(0, pending.size() - keep);
      pos += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    std::this_thread::sleep_for(kFollowPause);
    struct stat st{};
    // A log emptied in place is read again from its start.
    if (stat(path.c_str(), &st) == 0 && st.st_size < pos) {
      lseek(fd, 0, SEEK_SET);
      pos = 0;
      pending.clear();
    }
  }
}

}  // namespace

std::string logFileName(const std::string& name) {
  for (auto& [n, file] : logTable())
    if (n == name) return file;
  return "";
}

std::string cliLogs(const std::string& root, const std::vector<std::string>& args) {
  CliArgs a = cliFlags(args);
  std::string name = a.positional.empty() ? kDefaultLog : a.positional[0];
  std::string file = logFileName(name);
  if (file.empty())
    return "logs: apache-error, apache-access, nginx-error, nginx-access, php-error, mysql-error, redis, postgres, "
           "panel";
  std::string path = joinPath(joinPath(root, "logs"), file);
  int lines = kDefaultLines;
  if (!leadingInt(a.flag("lines"), lines)) lines = kDefaultLines;
  if (lines < 0) return "the number of lines can't be negative";

  std::string text;
  for (auto& l : tailLinesBig(path, size_t(lines))) text += terminalLines(l) + "\n";
  writeOut(text);
  if (a.flag("f").empty() && a.flag("follow").empty()) return "";
  return follow(path);
}
