// What the sites code reads of this computer besides its files: the clock, the
// host name and the address on the local network. Tests replace the functions.
#pragma once
#include <ctime>
#include <functional>
#include <string>

struct HostFacts {
  std::function<std::time_t()> now;
  std::function<std::string()> hostName;  // "" when it can't be read
  std::function<std::string()> lanIP;     // "" when there is none
};

HostFacts& hostFacts();
