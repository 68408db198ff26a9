// The addresses of the services outside this computer that the panel talks
// to: download sites, release feeds, the sources-manifest service and the
// tunnel service. Each base address can be replaced through the environment
// variable WENDLOR_<SERVICE>_URL (service name upper-cased, '-' as '_'), so a
// test serves its fixtures from 127.0.0.1 instead.
#pragma once
#include <string>
#include <vector>

// One outside service: its name and its built-in base address (no trailing '/').
struct OutsideService {
  const char* name;
  const char* base;
};

// Every known service, in one table.
const std::vector<OutsideService>& outsideServices();
// The environment variable that overrides a service: "WENDLOR_SOURCES_URL".
std::string outsideEnvName(const std::string& service);
// The base address of a service: its override when set and not empty, else the
// built-in one; "" for a name the table doesn't know.
std::string outsideURL(const std::string& service);
// The host name of a service's built-in address ("nodejs.org"), the name
// messages use whatever address the service is reached at.
std::string outsideHost(const std::string& service);
// The free tunnel service's domain, the host of its built-in address: its
// links live under it, and it is the name the panel, its log, the page and the
// client show for the service.
std::string freeTunnelDomain();
// A link that starts with a service's built-in base address, moved onto that
// service's override when one is set; any other link unchanged.
std::string rebaseOutside(const std::string& url);
