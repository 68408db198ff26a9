// The client's reading of the panel's state answer, and the status screen.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <iosfwd>
#include <string>
#include <vector>

struct cliClient;

// One managed server as the state answer lists it.
struct CliModule {
  std::string id, name, status, version;
  std::vector<long long> ports;
  double memMB = 0;
};

// One warning of the state answer.
struct CliWarning {
  std::string level, text;
};

// The keys of the state answer the client reads; all others are ignored.
struct cliState {
  std::string version, root;
  std::vector<CliModule> modules;
  std::vector<CliWarning> warnings;
  std::string panelUpdateVersion;  // "" when no newer panel is offered
  long long mailUnread = 0;
};

// "" or the decoding error (a member of the wrong type).
std::string decodeCliState(const nlohmann::ordered_json& j, cliState& out);
// Asks the panel for its state without log entries.
std::string fetchCliState(cliClient& c, cliState& out);

void printStatus(const cliState& s, std::ostream& out);
// The status command.
std::string cliStatus(cliClient& c);
