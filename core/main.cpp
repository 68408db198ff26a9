// The executable's entry: it chooses its role (sendmail replacement, command-line
// client, launcher or panel), finds the root folder, and runs the panel's whole
// life: start-up in a fixed order, the wait for quit and the exit sequence.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "components/updates.h"
#include "core/app.h"
#include "core/backup_dirs.h"
#include "core/desktop.h"
#include "core/files.h"
#include "core/http_server.h"
#include "core/instance.h"
#include "core/monitor.h"
#include "core/root.h"
#include "core/services.h"
#include "core/text.h"
#include "core/window.h"
#include "databases/databases.h"
#include "mail/mail.h"
#include "servers/module.h"
#include "servers/pools.h"
#include "servers/skeleton.h"
#include "servers/worker_folders.h"
#include "sharing/sharing.h"
#include "sites/sites.h"

namespace {

bool envSet(const char* name) {
  const char* v = getenv(name);
  return v && *v;
}

void autoStart(std::shared_ptr<App> a) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Settings s = a->S();
  const std::pair<const char*, bool> wanted[] = {{"apache", s.AutoStartApache},
                                                 {"mysql", s.AutoStartMySQL},
                                                 {"nginx", s.AutoStartNginx},
                                                 {"redis", s.AutoStartRedis},
                                                 {"postgres", s.AutoStartPostgres}};
  for (auto& [id, on] : wanted) {
    // A quit during the first moments must not leave servers running after the panel ends.
    if (a->quit.closed()) return;
    if (!on) continue;
    Module* m = a->module(id);
    if (m && !m->Exe().empty() && !m->Running()) std::thread([m] { m->Start(); }).detach();
  }
}

void exitSequence(App& a) {
  // Closed on every way out (a signal too): what waits on it ends, and no
  // share start begins once the shares are stopped.
  a.requestQuit();
  stopAllShares(a);
  Settings s = a.S();
  if (s.StopOnExit) {
    std::vector<std::thread> stops;
    // A start or stop under way ends first (no new one begins once quitting),
    // so a server it leaves running is stopped too.
    for (auto& m : a.modules)
      stops.emplace_back([m] {
        for (int i = 0; i < 600 && !m->busyWord().empty(); i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (m->Running()) m->Stop();
      });
    for (auto& t : stops) t.join();
    stopPools(a);
  }
  stopAllDev(a);
  a.log("panel", "info", "Wendlor Panel closed.");
}

int runPanel(const std::string& root) {
  auto app = newApp(root);
  App& a = *app;
  if (std::string bad = ensureSkeleton(a); !bad.empty()) a.log("panel", "error", bad);
  // Before anything uses tmp/: under root, what other accounts put there goes.
  sweepTmpFolder(a);
  // Before any backup can start: what a killed panel left half-written goes.
  sweepBackupLeftovers(a);
  std::thread([app] { monitorLoop(*app); }).detach();
  startMailCatcher(a);
  std::thread([app] { watchMail(*app); }).detach();
  std::thread([app] { watchSites(*app); }).detach();
  std::thread([app] { autoBackups(*app); }).detach();
  loadSources(a);
  std::thread([app] { updateLoop(*app); }).detach();
  std::string err;
  std::string url = serve(a, err);
  if (url.empty()) {
    messageBox("Wendlor Panel", "Wendlor Panel couldn't start its window: " + err);
    return 0;
  }
  // Without a window or a printed address, a panel is found only through its
  // address file: one that can't write it would serve nobody, and every client
  // would start another.
  std::string unpublished = publishURL(a, url);
  if (!unpublished.empty() && !envSet("WENDLOR_FOREGROUND") && envSet("WENDLOR_NO_WINDOW")) {
    messageBox("Wendlor Panel", "Wendlor Panel couldn't start: " + unpublished);
    return 1;
  }
  a.log("panel", "info", std::string("Wendlor Panel ") + kPanelVersion + " started in " + a.Root);
  if (envSet("WENDLOR_DEBUG")) a.log("panel", "info", "Debug: panel UI at " + url);
  std::vector<std::string> missing;
  if (auto names = services().missingComponents) missing = names(a);
  if (!missing.empty())
    a.log("panel", "warn",
          "Not installed yet: " + join(missing, ", ") + ". Open Components to install them with one click.");
  std::thread([app] { firstTrust(*app); }).detach();
  std::thread([app] { autoStart(app); }).detach();
  runWindow(a, url);
  exitSequence(a);
  unpublishURL(a);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> all(argv, argv + argc);
  std::vector<std::string> args(all.begin() + (argc > 0 ? 1 : 0), all.end());
  std::string root;
  if (sendmailRoot(all, root)) {
    int status = runSendmail(root);
    std::fflush(nullptr);
    _exit(status);
  }
  root = rootDir();
  if (cliMode(all.empty() ? "" : all[0], args)) {
    int status = runCLI(root, args);
    std::fflush(nullptr);
    _exit(status);
  }
  bool serveFlag = false;
  for (auto& a : args)
    if (a == "--serve") serveFlag = true;
  // A panel run as root trusts nothing in its root folder that another account
  // could change, the folder itself and every step of the way to it included.
  if (std::string open = rootFolderRefusal(root); !open.empty()) {
    messageBox("Wendlor Panel", open);
    std::fflush(nullptr);
    _exit(1);
  }
  if (!beginInstance(root, serveFlag)) {
    std::fflush(nullptr);
    _exit(0);
  }
  // A large answer or a message read once should give its memory back when
  // it is done; with the threshold left to adapt, blocks of that size come
  // from the heap after the first free and stay with the panel.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  int status = runPanel(root);
  std::fflush(nullptr);
  // Background threads are still running; end the process without unwinding them.
  _exit(status);
}
