// Helpers for the tests that run the real web servers and PHP pools: free
// ports, processes by command line, plain HTTP fetches and the activity log.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "tests/test_util.h"
#include "core/procs.h"
#include "core/text.h"

// Holds a listener on 127.0.0.1 until it goes out of scope.
struct PortHolder {
  int fd = -1;
  int port = 0;
  PortHolder() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&sa, sizeof sa);
    listen(fd, 4);
    socklen_t len = sizeof sa;
    getsockname(fd, (sockaddr*)&sa, &len);
    port = ntohs(sa.sin_port);
  }
  ~PortHolder() { close(fd); }
};

inline std::vector<int> processesWith(const std::string& needle) {
  std::vector<int> out;
  for (auto& p : listProcs())
    if (contains(p.Args, needle)) out.push_back(p.PID);
  return out;
}

// "src level msg" for each activity-log entry.
inline std::vector<std::string> logLines(const App& a) {
  std::vector<std::string> out;
  for (auto& e : a.logsSince(0)) out.push_back(e.Src + " " + e.Level + " " + e.Msg);
  return out;
}

inline std::string settingsWithPorts(const std::string& extra = "") {
  return sprintf_(R"({"mailCatcher": false, "checkUpdates": false, "autoUpdate": false,)"
                  R"( "apachePort": %d, "httpsPort": %d, "nginxPort": %d, "nginxHttpsPort": %d%s})",
                  freeTestPort(), freeTestPort(), freeTestPort(), freeTestPort(), extra.c_str());
}
