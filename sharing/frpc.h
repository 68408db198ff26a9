// The tunnel client program (frpc): fetched once from the server a share goes
// through and kept as tools/frpc, and the configuration text of one link.
#pragma once
#include <functional>
#include <string>
#include <vector>

struct App;
struct Server;

// The tunnel settings of one link, as the server panel sends them.
struct TunnelClient {
  std::string Name;
  std::string URL;
  std::string ServerAddr;
  int ServerPort = 0;
  std::string AuthToken;
  std::string User;
  std::string Key;
  std::vector<std::string> Arches;
};

// This build's platform word: "linux_amd64" or "linux_arm64".
const char* tunnelArch();

// The path of tools/frpc, downloaded from `server` when it isn't there yet;
// "" and the error in `err` on failure.
std::string ensureFrpc(App& a, const Server& server, const TunnelClient& client, std::string& err);

// Writes the first regular file named `name` (by base name) of the gzip tar
// archive open as `archiveFd`, read from its start, into the open file
// `destFd` (`shown` names it in errors), at most 200 MiB; "" or the error.
std::string untarOne(int archiveFd, const std::string& name, int destFd, const std::string& shown);

// The frp client configuration of one link, forwarding to Apache at `port`.
std::string frpcConfig(int port, const TunnelClient& client);
