// Starting a share: the link is made on the server when missing, its tunnel
// settings fetched, the tunnel client fetched once and run, and the link
// published once it is up.
#pragma once
#include <string>
#include <vector>

#include "core/json.h"

struct App;

// One link of a server's listing.
struct TunnelLink {
  std::string Name;
  std::string URL;
  int Port = 0;
  bool Online = false;
};

// A server's tunnel status, as its listing tells it.
struct TunnelInfo {
  bool Enabled = false;
  std::string Domain;
  int Limit = 0;
  bool ServerOnline = false;
  std::string ServerAddr;
  int ServerPort = 0;
  std::vector<TunnelLink> Tunnels;
  Json toJson() const;
};

// The free service's current frp endpoint.
struct TunnelEndpoint {
  bool Enabled = false;
  std::string Domain;
  std::string ServerAddr;
  int ServerPort = 0;
  int Limit = 0;
  Json toJson() const;
};

// A link name for any text: lower-cased, runs of other characters as "-",
// at most 32 bytes; "site" when nothing is left.
std::string tunnelNameFor(const std::string& text);

std::string serverTunnels(App& a, const std::string& id, TunnelInfo& out);
std::string freeEndpoint(App& a, TunnelEndpoint& out);
// "" on success, else the reason (logged by the caller).
std::string startServerShare(App& a, const std::string& site, const std::string& id, const std::string& wanted);
// Through the free service under the site's default link name.
std::string startShare(App& a, const std::string& site);
