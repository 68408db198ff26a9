// The client's entry: one command word, its routine, and the one error line.
#include <iostream>

#include "cli/cli.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/logs_cmd.h"
#include "cli/server_cmds.h"
#include "cli/status.h"
#include "core/app.h"
#include "core/json.h"
#include "core/outside.h"
#include "core/text.h"

namespace {

using Args = std::vector<std::string>;

// One help line: the command after two spaces, its description from column 38.
std::string helpLine(const std::string& command, const std::string& description = "") {
  // The command is padded to 35 columns after the two-space indent. A command longer than that
  // pushes its description straight after it, with no space between them.
  if (description.empty()) return "  " + command + "\n";
  return sprintf_("  %-35s%s\n", command.c_str(), description.c_str());
}

// 37 spaces line the text up under the description of the line above.
std::string continuation(const std::string& text) { return std::string(37, ' ') + text + "\n"; }

std::string helpText() {
  std::string t = "Wendlor Panel from the terminal\n\n";
  t += helpLine("wendlor status", "servers, ports and warnings");
  // These lines are written out by hand because their commands are longer than helpLine's
  // 35-column pad.
  t += "  wendlor start [apache|nginx|mysql|redis|postgres]   start (Apache and MySQL when nothing is named)\n";
  t += "  wendlor stop  [apache|nginx|mysql|redis|postgres]   stop\n";
  t += helpLine("wendlor restart [apache|nginx|mysql|redis|postgres]");
  t += helpLine("wendlor sites", "your sites and their addresses");
  t += helpLine("wendlor new <kind> <name> [src]",
                "PHP: blank, wordpress, laravel, symfony, codeigniter, cakephp, drupal, yii, slim");
  t += continuation("JavaScript: react, next, vue, svelte, astro, preact, vite · other: static, zip, git");
  t += helpLine("wendlor open [site|phpmyadmin|htdocs|logs]");
  // The tunnel domain is asked for each time the help is built.
  t += helpLine("wendlor share <site>", "public link through Wendlor Tunnel (" + freeTunnelDomain() + ")");
  t += helpLine("wendlor share <site> --server <name> [--name <link>]");
  t += continuation("Wendlor Tunnel: https://<link>.<tunnel domain> through your server");
  t += helpLine("wendlor unshare <site>");
  t += helpLine("wendlor db [list]", "databases");
  t += helpLine("wendlor db create|drop|backup <name>");
  t += helpLine("wendlor db import <name> <file.sql>");
  t += helpLine("wendlor db tables <name>");
  t += helpLine("wendlor db query <name> \"SELECT …\"");
  t += helpLine("wendlor mail [clear]", "emails caught by the mail catcher");
  t += "  wendlor uninstall [--keep-sites]  remove Wendlor Panel's data and settings from this computer (a full clean)\n";
  t += helpLine("wendlor logs [apache-error|apache-access|php-error|mysql-error|panel] [--lines N] [-f]");
  t += helpLine("wendlor ssl", "trust the local HTTPS certificate");
  t += "\nWendlor Sync (your Wendlor servers)\n";
  t += helpLine("wendlor servers", "saved servers and whether they're online");
  t += helpLine("wendlor servers add <https://panel-address> <token> [--name N] [--account A]");
  t += helpLine("wendlor servers sites <server>", "sites and databases on a server");
  t += helpLine("wendlor servers remove <server>");
  t += "\n";
  t += helpLine("wendlor update [install]", "check for (and install) new versions");
  t += helpLine("wendlor quit", "close Wendlor Panel");
  t += helpLine("wendlor version");
  t += "\nAdd -y to skip \"are you sure\" questions.\n";
  return t;
}

// Every routine has the same signature so that the command table can hold it. The routines that
// need no panel never use the client's connection.
std::string help(cliClient&, const std::string&, const Args&) {
  std::cout << helpText() << std::flush;
  return "";
}

std::string version(cliClient&, const std::string&, const Args&) {
  std::cout << "Wendlor Panel " << kPanelVersion << std::endl;
  return "";
}

// Logs are read from the root folder, so this command works with no panel running.
std::string logs(cliClient& c, const std::string&, const Args& args) { return cliLogs(c.root, args); }

std::string status(cliClient& c, const std::string&, const Args&) { return cliStatus(c); }

// start, stop and restart share one routine, which is told apart by the word it receives; share
// and unshare do the same below.
std::string modules(cliClient& c, const std::string& word, const Args& args) { return cliModules(c, word, args); }

std::string ssl(cliClient& c, const std::string&, const Args&) { return cliTrust(c.root); }
std::string uninstall(cliClient& c, const std::string&, const Args& args) {
  return cliUninstall(c.root, args, std::cin, std::cout);
}
std::string sites(cliClient& c, const std::string&, const Args&) { return cliSites(c); }
std::string newSite(cliClient& c, const std::string&, const Args& args) { return cliNewSite(c, args); }
std::string openSite(cliClient& c, const std::string&, const Args& args) { return cliOpen(c, args); }
std::string share(cliClient& c, const std::string& word, const Args& args) { return cliShare(c, word, args); }
std::string db(cliClient& c, const std::string&, const Args& args) { return cliDb(c, args); }
std::string mail(cliClient& c, const std::string&, const Args& args) { return cliMail(c, args); }
std::string servers(cliClient& c, const std::string&, const Args& args) { return cliRemoteServers(c, args); }
std::string update(cliClient& c, const std::string&, const Args& args) { return cliUpdate(c, args); }

// The answer pointer is null, so the body of a 200 answer is not decoded.
std::string quit(cliClient& c, const std::string&, const Args&) {
  std::string err = c.post("quit", Json::object(), nullptr);
  if (!err.empty()) return err;
  std::cout << "Wendlor Panel is closing." << std::endl;
  return "";
}

std::string php(cliClient& c, const std::string&, const Args&) {
  Json state;
  std::string err = c.getObject(kQuietState, state);
  if (!err.empty()) return err;
  std::string v;
  // A text version prints as it is and any other non-null value as its JSON text. When the member
  // is missing or null, only "PHP " is printed.
  if (const Json* p = findKey(state, "php"); p && !p->is_null())
    v = p->is_string() ? p->get<std::string>() : p->dump();
  std::cout << "PHP " << terminalLines(v) << std::endl;
  return "";
}

// One command word: whether the panel must run first, and its routine.
struct Command {
  // Matched exactly, with case, against the first command-line word.
  const char* word;
  bool needsPanel;
  // Gets the word it was called by and the words that follow it.
  std::string (*run)(cliClient&, const std::string& word, const Args& args);
};

// Words without a panel come first; a word missing here is unknown.
const std::vector<Command>& commands() {
  // findCommand takes the first entry whose word matches, so each word must appear here only once.
  static const std::vector<Command> table = {
      {"help", false, help},      {"-h", false, help},         {"--help", false, help},
      {"version", false, version}, {"-v", false, version},     {"--version", false, version},
      {"logs", false, logs},      {"ssl", false, ssl},         {"uninstall", false, uninstall},
      {"status", true, status},
      {"start", true, modules},   {"stop", true, modules},     {"restart", true, modules},
      {"sites", true, sites},     {"new", true, newSite},      {"open", true, openSite},
      {"share", true, share},     {"unshare", true, share},    {"db", true, db},
      {"mail", true, mail},       {"servers", true, servers},  {"update", true, update},
      {"quit", true, quit},       {"php", true, php},
  };
  return table;
}

const Command* findCommand(const std::string& word) {
  for (auto& c : commands())
    if (word == c.word) return &c;
  return nullptr;
}

std::string runCommand(cliClient& c, const std::string& word, const Args& args) {
  const Command* cmd = findCommand(word);
  if (cmd && !cmd->needsPanel) return cmd->run(c, word, args);
  // An unknown word still goes through ensure first. A failed start of the panel is therefore
  // reported in place of the unknown-command text, and a successful one may leave a panel running
  // in the background.
  std::string err = c.ensure();
  if (!err.empty()) return err;
  if (!cmd) return "unknown command " + quote(word) + " (try: wendlor help)";
  return cmd->run(c, word, args);
}

}  // namespace

int runCLI(const std::string& root, const std::vector<std::string>& args) {
  // Running with no words shows the help.
  Args words = args.empty() ? Args{"help"} : args;
  cliClient c(root);
  // The routine gets only the words after the command word, so for "db drop shop" it receives
  // {"drop", "shop"}.
  std::string err = runCommand(c, words[0], Args(words.begin() + 1, words.end()));
  if (err.empty()) return 0;
  // Standard output is flushed before the error is written, so anything a command already printed
  // comes before the error line.
  std::cout << std::flush;
  // Errors carry the panel's texts, and through it those of servers, tools
  // and remote panels: their control characters must not reach the terminal.
  std::cerr << "wendlor: " << terminalLines(err) << std::endl;
  return 1;
}
