// What the sites code reads of this computer besides its files: the clock, the
// host name, the address on the local network and whether the panel runs as
// root. Tests replace the functions.
#pragma once
#include <ctime>
#include <functional>
#include <string>

struct HostFacts {
  std::function<std::time_t()> now;
  std::function<std::string()> hostName;  // "" when it can't be read
  std::function<std::string()> lanIP;     // "" when there is none
  std::function<bool()> asRoot;           // then nothing inside a site is followed
};

HostFacts& hostFacts();
