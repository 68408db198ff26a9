// The commands that drive the panel's sites, tools and sharing, and the two
// that work without a panel. Each returns "" or one error text, which the
// dispatcher prints.
#pragma once
#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

struct cliClient;
using CliWords = std::vector<std::string>;

// sites, new and open.
std::string cliSites(cliClient& c);
std::string cliNewSite(cliClient& c, const CliWords& args);
std::string cliOpen(cliClient& c, const CliWords& args);

// How a job is watched: the pause between polls, and how long the job may
// show no change at all before the wait gives up.
struct JobWatch {
  std::chrono::milliseconds pause{700};
  std::chrono::milliseconds stallLimit{std::chrono::minutes(15)};
};
// Polls the job at `path`, printing each new stage; "" with the done text in
// `done`, or the job's (or the request's) error.
std::string waitJob(cliClient& c, const std::string& path, std::string& done, const JobWatch& watch = {});

std::string cliMail(cliClient& c, const CliWords& args);
std::string cliDb(cliClient& c, const CliWords& args);
std::string cliRemoteServers(cliClient& c, const CliWords& args);
std::string cliShare(cliClient& c, const std::string& cmd, const CliWords& args);
std::string cliUpdate(cliClient& c, const CliWords& args);

// The uninstall command: a typed "yes" (unless --yes), the running panel asked
// to quit, then the whole clean-up in this process with its report.
std::string cliUninstall(const std::string& root, const CliWords& args, std::istream& in, std::ostream& out);

// The ssl command: trusts the local certificate authority in this process.
std::string cliTrust(const std::string& root);

// "AB:01:…": the fingerprint in upper-case pairs; an odd last digit is dropped.
std::string fingerprintPairs(const std::string& hex);
