// share and unshare: a public link for a local site. The panel answers the
// share request at once and works on its own thread, so the client watches
// the site list for the link and the activity log for the failure.
#include <iostream>
#include <thread>

#include "cli/answers.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "core/json.h"
#include "core/text.h"

namespace {

constexpr int kShareAttempts = 90;
constexpr std::chrono::seconds kSharePause{1};

// The activity-log entries newer than `since`.
std::string logsSince(cliClient& c, long long since, std::vector<Json>& out) {
  Json state;
  std::string err = c.getObject("state?since=" + std::to_string(since), state);
  return err.empty() ? memberList(state, "logs", out) : err;
}

// Chooses the saved server a --server word names: the last one whose ID is the
// word or whose name is it without regard to case.
std::string chooseServer(cliClient& c, const std::string& word, std::string& id) {
  std::vector<Json> list;
  std::string err = fetchList(c, "servers", list);
  if (!err.empty()) return err;
  for (auto& s : list)
    if (textOf(s, "id") == word || toLower(textOf(s, "name")) == toLower(word)) id = textOf(s, "id");
  return id.empty() ? "no saved server called " + word + " (see: wendlor servers)" : "";
}

// The link once the site shows one; else the reason of a failure logged
// after the mark; both empty while nothing happened yet.
std::string lookOnce(cliClient& c, const std::string& site, long long mark, std::string& link, std::string& failure) {
  std::vector<Json> sites;
  std::string err = fetchList(c, "sites", sites);
  if (!err.empty()) return err;
  for (auto& s : sites)
    if (textOf(s, "name") == site && !textOf(s, "share").empty()) {
      link = textOf(s, "share");
      return "";
    }
  std::vector<Json> logs;
  if (!logsSince(c, mark, logs).empty()) return "";
  std::string prefix = "Couldn't share " + site + ":";
  for (auto& e : logs) {
    std::string msg = textOf(e, "msg");
    if (textOf(e, "level") == "error" && startsWith(msg, prefix)) {
      failure = trimSpace(msg.substr(prefix.size()));
      return "";
    }
  }
  return "";
}

}  // namespace

std::string cliShare(cliClient& c, const std::string& cmd, const CliWords& args) {
  CliArgs a = cliFlags(args);
  if (a.positional.size() != 1) return "usage: wendlor " + cmd + " <site> [--server <name>] [--name <link>]";
  const std::string& site = a.positional[0];
  if (cmd == "unshare") return c.post("share", Json{{"Action", "stop"}, {"Name", site}}, nullptr);

  Json body{{"Action", "start"}, {"Name", site}};
  if (!a.flag("server").empty()) {
    std::string id;
    std::string err = chooseServer(c, a.flag("server"), id);
    if (!err.empty()) return err;
    body["Via"] = "wendlor";
    body["Server"] = id;
    body["Tunnel"] = toLower(a.flag("name"));
  }
  long long mark = 0;
  std::vector<Json> logs;
  if (logsSince(c, 0, logs).empty())
    for (auto& e : logs) mark = std::max(mark, numberOf(e, "id"));

  std::string err = c.post("share", body, nullptr);
  if (!err.empty()) return err;
  std::cout << "Connecting to Wendlor Tunnel (this takes a few seconds)…" << std::endl;
  for (int i = 0; i < kShareAttempts; i++) {
    std::this_thread::sleep_for(kSharePause);
    std::string link, failure;
    err = lookOnce(c, site, mark, link, failure);
    if (!err.empty()) return err;
    if (!failure.empty()) return failure;
    if (!link.empty()) {
      std::cout << terminalLines(link) << "\nAnyone with this link can open the site. Stop with: wendlor unshare " << site
                << std::endl;
      return "";
    }
  }
  return "no link yet: check the Activity log in the panel";
}
