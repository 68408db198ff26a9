#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "cli/client.h"
#include "core/app.h"
#include "core/files.h"
#include "core/process.h"
#include "core/root.h"
#include "core/text.h"

namespace {

// The names under which the executable runs as the client.
bool clientName(const std::string& path) {
  std::string name = toLower(baseName(path));
  return name == "wendlor" || name == "wendlor.exe";
}

}  // namespace

std::string startPanelBackground(const std::string& root) {
  std::string exe = selfExe();
  if (exe.empty()) return "can't find the running program's file";
  std::string resolved = realPath(exe);
  if (!resolved.empty()) exe = resolved;
  // Started under the client's name, the program would run this client again
  // instead of serving, and every client would start another one.
  if (clientName(exe))
    return "the program file " + exe +
           " is itself named wendlor, so it can't run as the panel; make wendlor a link to wendlor-panel";

  mkdirAll(joinPath(root, "logs"), 0755);
  int logFd = openPrivateLog(joinPath(root, "logs/panel-console.log"));

  EnvMap env = EnvMap::fromProcess();
  env.set("WENDLOR_ROOT", root);
  env.set("WENDLOR_NO_WINDOW", "1");
  // A foreground panel prints its address with the run token; this one's
  // output goes to the console log, which keeps no secret even though only
  // the panel's account may read it.
  env.unset("WENDLOR_FOREGROUND");

  SpawnSpec launch;
  launch.argv = {exe, "--serve"};
  launch.env = &env;
  // Without the console log the output goes nowhere: a panel holding the
  // client's terminal or pipe would keep a caller waiting for its end.
  if (logFd >= 0) {
    launch.stdoutFd = logFd;
    launch.stderrFd = logFd;
  }
  std::string err;
  pid_t pid = spawnProcess(launch, err);
  if (logFd >= 0) close(logFd);
  return pid < 0 ? err : "";
}

std::string cliClient::ensure() {
  if (connect()) return "";
  // Under root, nothing is removed, made or started there before the way to
  // the root folder is seen to be root's alone.
  if (std::string why = rootFolderRefusal(root); !why.empty()) return "couldn't start Wendlor Panel: " + why;
  unlink(joinPath(root, ".panel-url").c_str());
  std::cerr << "Starting Wendlor Panel…" << std::endl;
  std::string err = startPanel(root);
  if (!err.empty()) return "couldn't start Wendlor Panel: " + err;
  for (int i = 0; i < startAttempts; i++) {
    std::this_thread::sleep_for(startPause);
    if (connect()) return "";
  }
  return "Wendlor Panel didn't start (see " + joinPath(joinPath(root, "logs"), "panel-console.log") + ")";
}
