// The uninstall command: asks for a typed "yes", asks a running panel to quit
// and waits for it to go, then runs the clean-up in this process and prints
// its report. It never starts a panel.
#include <iostream>
#include <thread>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "components/uninstall.h"
#include "core/app.h"
#include "core/json.h"
#include "core/text.h"

namespace {

// The typed answer: one line, lower-cased and trimmed; only "yes" goes on.
bool askTypedYes(const std::string& root, bool keep, std::istream& in, std::ostream& out) {
  std::string what = keep ? "Wendlor Panel's servers, settings and logs in " + root +
                                " (your websites and databases are kept)"
                          : "EVERYTHING in " + root + ", including your websites (htdocs) and databases (data)";
  out << "This removes " << what << ", and undoes what Wendlor Panel changed on this computer.\nType yes to go on: "
      << std::flush;
  std::string line;
  std::getline(in, line);
  return toLower(trimSpace(line)) == "yes";
}

// Asks a panel of this root folder to quit and waits until it no longer answers.
void quitRunningPanel(const std::string& root) {
  cliClient c(root);
  if (!c.connect()) return;
  c.post("quit", Json::object(), nullptr);
  for (int probe = 0; probe < 50; probe++) {
    cliClient again(root);
    if (!again.connect()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void printReport(const UninstallReport& r, std::ostream& out) {
  // Entries name files and folders found on disk, under names anyone may have given them.
  for (auto& s : r.removed) out << "  removed  " << terminalLines(s) << "\n";
  for (auto& s : r.kept) out << "  kept     " << terminalLines(s) << "\n";
  for (auto& s : r.notes) out << "  note     " << terminalLines(s) << "\n";
}

}  // namespace

std::string cliUninstall(const std::string& root, const CliWords& args, std::istream& in, std::ostream& out) {
  CliArgs a = cliFlags(args);
  bool keep = !a.flag("keep-sites").empty();
  if (a.flag("yes").empty() && !askTypedYes(root, keep, in, out)) {
    out << "Nothing was removed." << std::endl;
    return "";
  }
  // A home folder as the root would take the user's own files along.
  std::string refusal = uninstallRefusal(root);
  if (!refusal.empty()) return refusal;
  quitRunningPanel(root);
  auto app = newApp(root);
  printReport(runUninstall(*app, keep), out);
  out << "Wendlor Panel's data is removed.\n"
      << "Now remove the wendlor-panel program file (or its package) to finish." << std::endl;
  return "";
}
