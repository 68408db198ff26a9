// Who listens on one TCP port, from the kernel's socket tables (/proc/net/tcp
// and tcp6). They list every account's sockets, and reading them costs next
// to nothing, where lsof and ss look through every process's descriptors to
// name the holders. Here only the processes the caller names are looked
// through, so a check made before each database request stays cheap.
#pragma once
#include <string>
#include <vector>

#include "core/procs.h"

// One listening socket: its address as lsof writes it ("*" for every IPv4
// address, "[::]" for every IPv6 one) and the inode that names it.
struct TcpListener {
  std::string Address;
  unsigned long Inode = 0;
};

// The listening sockets on `port` in one table's text (IPv6 when `v6`).
std::vector<TcpListener> parseProcNetTcp(const std::string& text, int port, bool v6);

// The listening sockets on `port` as a port table, each with the PID among
// `candidates` that holds it, 0 when none of them does. False when neither
// socket table can be read.
bool listenersAmong(int port, const std::vector<int>& candidates, std::vector<PortUse>& out);
