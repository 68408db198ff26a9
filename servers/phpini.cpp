#include "servers/phpini.h"

#include <mutex>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "servers/worker_user.h"

namespace {

// Apache starts and pool starts can overlap; each rewrites the whole file.
std::mutex phpIniMu;

// Whether `line` sets `key`: optional blanks, the key, optional blanks, "=".
// With `commented`, a single ";" (with blanks around it) comes first.
bool lineSetsKey(std::string_view line, const std::string& key, bool commented) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
  };
  blanks();
  if (commented) {
    if (i >= line.size() || line[i] != ';') return false;
    i++;
    blanks();
  }
  if (line.compare(i, key.size(), key) != 0) return false;
  i += key.size();
  blanks();
  return i < line.size() && line[i] == '=';
}

// The start and end (before its line feed) of the first line that sets `key`.
bool findKeyLine(const std::string& text, const std::string& key, bool commented, size_t& start, size_t& end) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t stop = nl == std::string::npos ? text.size() : nl;
    if (lineSetsKey(std::string_view(text).substr(pos, stop - pos), key, commented)) {
      start = pos;
      end = stop;
      return true;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return false;
}

std::string iniQuoted(const std::string& s) { return "\"" + s + "\""; }

std::string singleQuoted(const std::string& s) { return "'" + replaceAll(s, "'", "'\\''") + "'"; }

// What mysqli and PDO read for the socket that the host "localhost" means.
// Left empty, they look where the system's own MariaDB service would listen,
// which isn't the panel's server.
const char* const kMySQLSocketKeys[] = {"mysqli.default_socket", "pdo_mysql.default_socket"};

}  // namespace

std::string setIni(const std::string& text, const std::string& key, const std::string& value, const std::string& eol) {
  std::string line = key + " = " + value;
  size_t start = 0, end = 0;
  if (findKeyLine(text, key, false, start, end) || findKeyLine(text, key, true, start, end)) {
    // A CRLF file keeps its carriage return on the replaced line.
    if (end > start && text[end - 1] == '\r') end--;
    return text.substr(0, start) + line + text.substr(end);
  }
  std::string out = text;
  if (!endsWith(out, eol)) out += eol;
  return out + line + eol;
}

std::string sendmailCommand(const std::string& exe, const std::string& root) {
  return singleQuoted(exe) + " --sendmail --root " + singleQuoted(root);
}

const std::vector<std::string> phpWritePathKeys = {"session.save_path", "upload_tmp_dir", "sys_temp_dir"};

std::string setPHPWritePaths(const std::string& text, const std::string& dir, const std::string& eol) {
  std::string out = text;
  for (auto& k : phpWritePathKeys) out = setIni(out, k, iniQuoted(dir), eol);
  return out;
}

std::string writePHPIniFile(App& a, const std::string& path, const std::vector<std::string>& templates) {
  std::lock_guard<std::mutex> lock(phpIniMu);
  mkdirAll(dirName(path), 0755);
  std::string read;
  bool existed = readFile(path, read);
  std::string text = read;
  if (!existed) {
    text = "[PHP]\n";
    for (auto& t : templates) {
      std::string seed;
      if (!t.empty() && readFile(t, seed)) {
        text = seed;
        break;
      }
    }
  }
  std::string eol = contains(text, "\r\n") ? "\r\n" : "\n";
  Settings s = a.S();
  if (!existed) {
    static const std::pair<const char*, const char*> firstWrite[] = {
        {"memory_limit", "512M"},      {"upload_max_filesize", "128M"}, {"post_max_size", "128M"},
        {"max_execution_time", "300"}, {"max_input_vars", "5000"},      {"display_errors", "On"},
    };
    for (auto& [k, v] : firstWrite) text = setIni(text, k, v, eol);
  }
  text = setIni(text, "error_log", iniQuoted(a.path("logs/php_error.log")), eol);
  text = setPHPWritePaths(text, a.path("tmp"), eol);
  std::string socket = a.layout().Socket;
  for (const char* k : kMySQLSocketKeys) text = setIni(text, k, iniQuoted(socket), eol);
  text = setIni(text, "date.timezone", iniQuoted(s.Timezone), eol);
  if (!s.MailCatcher) {
    text = setIni(text, "sendmail_path", iniQuoted("/usr/sbin/sendmail -t -i"), eol);
  } else if (std::string exe = selfExe(); !exe.empty()) {
    std::string resolved = realPath(exe);
    std::string program = sendmailProgram(a, resolved.empty() ? exe : resolved);
    text = setIni(text, "sendmail_path", iniQuoted(sendmailCommand(program, a.Root)), eol);
  }
  if (existed && text == read) return "";
  return writeFileAtomic(path, text, 0644, false);
}

std::string writePHPIni(App& a) {
  Layout l = a.layout();
  return writePHPIniFile(a, joinPath(l.PHPIniDir, "php.ini"), l.PHPIniSrc);
}
