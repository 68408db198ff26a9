/*
 * Runs the background process monitor and gathers the computer-wide warnings. monitorLoop calls
 * monitorPass every 1200 ms until the App's quit signal fires, reusing one ProcCache for the
 * loop's whole life. Each pass keeps only processes whose arguments contain some module's marker
 * path. It stores that stamped snapshot in the App, then gives it to every module's check.
 * appWarnings checks the package manager, the effective user, and the root folder's place and
 * spaces, then appends any warnings the optional serverWarnings service adds.
 */
#include "core/monitor.h"

#include <unistd.h>

#include "core/app.h"
#include "core/module.h"
#include "core/services.h"
#include "core/text.h"

void monitorPass(App& a, ProcCache& procs) {
  ProcSnapshot snapshot;
  // Stamped before the list is taken: a start that ends while the pass runs
  // ends after this number, and keeps its own later list.
  snapshot.stamp = a.procStamp();
  // The markers are gathered once per pass, so the filter below does not ask each module for its
  // marker path once per process.
  std::vector<std::string> markers;
  for (auto& m : a.modules) markers.push_back(m->markerPath());
  snapshot.procs = procs.list([&](const Proc& p) {
    for (auto& marker : markers)
      if (contains(p.Args, marker)) return true;
    return false;
  });
  // The App holds the new snapshot before any module's check runs on it.
  a.setProcs(snapshot);
  for (auto& m : a.modules) m->check(snapshot);
}

void monitorLoop(App& a) {
  ProcCache procs;
  while (true) {
    monitorPass(a, procs);
    // waitFor returning true means quit was signalled, which ends the loop at once instead of
    // after the rest of the wait.
    if (a.quit.waitFor(std::chrono::milliseconds(1200))) return;
  }
}

std::vector<Warning> appWarnings(const App& a) {
  std::vector<Warning> out;
  Layout l = a.layout();
  // An empty Manager means the layout found no package manager.
  if (l.Manager.empty())
    out.push_back({"warn",
                   "Wendlor Panel installs Apache, PHP and MariaDB with the system's package manager (apt-get), "
                   "which isn't available on this computer.",
                   "brew", "Get help"});
  if (geteuid() == 0)
    out.push_back({"warn",
                   "Wendlor Panel is running as root. Run it as your normal user instead: websites and databases are "
                   "easier to manage that way.",
                   "", ""});
  // Folders that only root may write into make every server start fail.
  std::string lower = toLower(a.Root);
  // Lowered first, so "/Opt/web" matches as "/opt/web". The bare folders need an exact match, so
  // "/usrlocal" is not caught.
  if (startsWith(lower, "/usr/") || startsWith(lower, "/opt/") || lower == "/usr" || lower == "/opt")
    out.push_back({"warn",
                   "Wendlor Panel is inside a system folder, where only the administrator may write files. Move the "
                   "folder to ~/Wendlor for best results.",
                   "", ""});
  if (contains(a.Root, " "))
    out.push_back({"info",
                   "The folder path has spaces in it. It works, but some PHP tools behave better in a path like "
                   "~/Wendlor.",
                   "", ""});
  // This service is optional; its warnings come after the built-in ones.
  if (auto more = services().serverWarnings)
    for (auto& w : more(a)) out.push_back(std::move(w));
  return out;
}
