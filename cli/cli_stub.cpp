#include <iostream>

#include "cli/cli.h"

// The client's commands come with the client subsystem.
int runCLI(const std::string&, const std::vector<std::string>&) {
  std::cerr << "wendlor: the command-line client is not available in this build yet" << std::endl;
  return 1;
}
