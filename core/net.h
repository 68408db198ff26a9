// Small socket helpers shared by the port checks, the PHP pools and the mail catcher.
#pragma once
#include <string>

// A listening TCP socket on 127.0.0.1 (or on every interface), with SO_REUSEADDR
// so connections a stopped server closed (TIME_WAIT) don't make the port look
// taken. Returns the descriptor, or -1 with the system's reason in `err`;
// `denied` tells a refusal for lack of rights (a low port) from a busy port.
int openListener(int port, bool anyInterface, int backlog, std::string& err, bool* denied = nullptr);

// What decides whether this process may open a port below 1024.
struct PortRights {
  bool root = false;            // effective user id 0
  int unprivilegedStart = 1024; // the system's first port every user may open
  bool bindCapability = false;  // CAP_NET_BIND_SERVICE in the effective set
};
// This process's rights, read from the system.
PortRights currentPortRights();
bool mayOpenPort(const PortRights& r, int port);
