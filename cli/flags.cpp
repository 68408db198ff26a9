/*
 * Splits command words into flags and positional words, asks yes/no questions, and formats byte
 * counts. cliFlags reads the words left to right. -f and -y become the flags "f" and "y", and -n
 * takes the next word as "lines". --name=value sets a value, and a valueFlags name takes the next
 * word unless that word begins with "--". Any other --name becomes "1". confirm reads the
 * process's own arguments from /proc/self/cmdline, so a -y anywhere on the command line answers
 * yes.
 */
#include "cli/flags.h"

#include <cstdlib>
#include <iostream>
#include <set>

#include "core/files.h"
#include "core/text.h"

namespace {

// The flags that take the next word as their value.
const std::set<std::string>& valueFlags() {
  static const std::set<std::string> names = {"db", "new-db", "server", "lines", "account", "name"};
  return names;
}

// The process's own arguments, the program name included.
std::vector<std::string> processArgs() {
  std::string data;
  if (!readFile("/proc/self/cmdline", data)) return {};
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); i++)
    if (data[i] == '\0') {
      args.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  // A last argument with no closing NUL is kept all the same.
  if (start < data.size()) args.push_back(data.substr(start));
  return args;
}

}  // namespace

std::string CliArgs::flag(const std::string& name) const {
  auto it = flags.find(name);
  return it == flags.end() ? "" : it->second;
}

CliArgs cliFlags(const std::vector<std::string>& words) {
  CliArgs r;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == "-f" || w == "-y") {
      r.flags[w.substr(1)] = "1";
    } else if (w == "-n" && i + 1 < words.size()) {
      r.flags["lines"] = words[++i];
    } else if (startsWith(w, "--")) {
      std::string name = w.substr(2);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        r.flags[name.substr(0, eq)] = name.substr(eq + 1);
      } else if (i + 1 < words.size() && !startsWith(words[i + 1], "--") && valueFlags().count(name)) {
        r.flags[name] = words[++i];
      } else {
        r.flags[name] = "1";
      }
    } else {
      r.positional.push_back(w);
    }
  }
  return r;
}

bool confirmWith(const std::string& question, const std::vector<std::string>& args, const char* yesEnv,
                 std::istream& in, std::ostream& out) {
  if (yesEnv && *yesEnv) return true;
  for (auto& a : args)
    if (a == "-y" || a == "--yes") return true;
  out << question << " [y/N] " << std::flush;
  std::string line;
  // End of input with nothing typed counts as no.
  if (!std::getline(in, line) && line.empty()) return false;
  std::string answer = toLower(trimSpace(line));
  return answer == "y" || answer == "yes";
}

bool confirm(const std::string& question) {
  return confirmWith(question, processArgs(), getenv("WENDLOR_YES"), std::cin, std::cout);
}

std::string humanSize(int64_t n) {
  // The steps are powers of 1024: 1500 gives "1 KB", 1572864 gives "1.5 MB", and 1023 stays "1023
  // B".
  if (n < 1024) return std::to_string(n) + " B";
  if (n < 1048576) return sprintf_("%.0f KB", double(n) / 1024);
  if (n < 1073741824) return sprintf_("%.1f MB", double(n) / 1048576);
  return sprintf_("%.1f GB", double(n) / 1073741824);
}
