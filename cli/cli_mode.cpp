/*
 * Decides whether this start runs the command-line client. It does when the program file's name,
 * in lower case, is the client's own name, or when the first argument is one of the known command
 * words.
 */
#include <set>

#include "cli/cli.h"
#include "core/files.h"
#include "core/text.h"

namespace {
const std::set<std::string>& cliCommands() {
  static const std::set<std::string> words = {
      "status", "start", "stop", "restart", "sites", "new", "open", "share", "unshare", "db", "mail", "logs",
      "servers", "update", "quit", "version", "help", "--help", "-h", "--version", "-v", "ssl", "php", "uninstall"};
  return words;
}
}  // namespace

bool cliMode(const std::string& argv0, const std::vector<std::string>& args) {
  std::string name = toLower(baseName(argv0));
  if (name == "wendlor" || name == "wendlor.exe") return true;
  return !args.empty() && cliCommands().count(args[0]) > 0;
}
