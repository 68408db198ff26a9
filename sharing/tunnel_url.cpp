// Where the free tunnel service answers. Tests point it at a fixture on
// 127.0.0.1 through WENDLOR_TUNNEL_URL.
#include <cstdlib>

#include "core/text.h"
#include "sharing/server.h"

std::string freeTunnelURL() {
  const char* v = std::getenv("WENDLOR_TUNNEL_URL");
  std::string s = v ? trimSpace(v) : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? "https://tunnel.wendlor.dev" : s;
}
