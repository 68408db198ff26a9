// servers: the saved remote server panels from the terminal: list them with
// their online state, add one (deciding on an unknown certificate by its
// fingerprint), list one's sites and databases, and remove one.
#include <iostream>

#include "cli/answers.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/table.h"
#include "core/json.h"
#include "core/text.h"

namespace {

const char* kAddUsage = "usage: wendlor servers add <https://panel-address> <token> [--name NAME] [--account ACCOUNT]";

// Lists from servers/status, which carries each server's online state and its sites. SITES is only
// the count of the "sites" member, and an offline server shows "offline: " followed by its error
// text.
std::string listServers(cliClient& c) {
  std::vector<Json> list;
  std::string err = fetchList(c, "servers/status", list);
  if (!err.empty()) return err;
  if (list.empty()) {
    std::cout << "No servers yet. Add one: wendlor servers add https://panel.example.com:8443 wl_… [--account NAME]"
              << std::endl;
    return "";
  }
  TableRows rows = {{"SERVER", "ADDRESS", "STATUS", "SITES"}};
  for (auto& s : list) {
    std::vector<Json> sites;
    memberList(s, "sites", sites);
    std::string state = isTrue(s, "online") ? "online" : "offline: " + textOf(s, "error");
    rows.push_back({textOf(s, "name"), textOf(s, "url"), state, std::to_string(sites.size())});
  }
  table(rows);
  return "";
}

// The trust question always wants a typed answer: neither -y nor WENDLOR_YES
// may accept a certificate nobody looked at.
bool askTrust() { return confirmWith("Trust this certificate?", {}, nullptr, std::cin, std::cout); }

// Takes two posts when the certificate is unknown. The first goes without a fingerprint; if the
// panel answers needTrust, the fingerprint it reports is shown. After a typed yes, the same body
// is posted again with that fingerprint added.
std::string addServer(cliClient& c, const CliArgs& a) {
  // Both the address and the token are required; positionals past the second are ignored.
  if (a.positional.size() < 2) return kAddUsage;
  Json body{{"Action", "add"},
            {"URL", a.positional[0]},
            {"Token", a.positional[1]},
            {"Name", a.flag("name")},
            {"Account", a.flag("account")}};
  Json answer;
  std::string err = c.post("servers", body, &answer);
  if (!err.empty()) return err;
  if (!isTrue(answer, "needTrust")) {
    std::cout << "Server added." << std::endl;
    return "";
  }
  const Json* fp = findKey(answer, "fingerprint");
  // The fingerprint member may be absent, null, a string or another JSON value; a non-string is
  // used as its dump text, so the second post sends the same text that was shown in pairs.
  std::string fingerprint = !fp || fp->is_null() ? "" : fp->is_string() ? fp->get<std::string>() : fp->dump();
  std::cout << "This server's certificate isn't from a known authority (a self-signed certificate).\n"
            << "SHA-256 fingerprint: " << terminalLines(fingerprintPairs(fingerprint)) << "\n"
            << "Check it on the server first: openssl s_client -connect 127.0.0.1:8443 </dev/null 2>/dev/null | "
               "openssl x509 -noout -fingerprint -sha256"
            << std::endl;
  // A declined answer returns "", so the command ends without an error and nothing more is posted.
  if (!askTrust()) return "";
  body["Fingerprint"] = fingerprint;
  err = c.post("servers", body, nullptr);
  if (!err.empty()) return err;
  std::cout << "Server added." << std::endl;
  return "";
}

// The saved server a word names: by name without regard to case, or by exact ID.
std::string findServer(cliClient& c, const std::string& word, std::string& id) {
  // Fetches the saved list on every call. The first server in list order whose name or ID matches
  // wins, and `id` is written only on a match.
  std::vector<Json> list;
  std::string err = fetchList(c, "servers", list);
  if (!err.empty()) return err;
  for (auto& s : list)
    if (toLower(textOf(s, "name")) == toLower(word) || textOf(s, "id") == word) {
      id = textOf(s, "id");
      return "";
    }
  return "no server called " + word;
}

// Resolves the word to an ID first, then asks for that server's sites and databases with the ID
// escaped into the request path.
std::string serverSites(cliClient& c, const CliArgs& a) {
  if (a.positional.empty()) return "usage: wendlor servers sites <server>";
  std::string id;
  std::string err = findServer(c, a.positional[0], id);
  if (!err.empty()) return err;
  Json answer;
  // Escaping keeps an ID with slashes or other special characters from changing the request path.
  err = c.get("servers/sites/" + pathEscape(id), &answer);
  if (!err.empty()) return err;
  std::vector<Json> sites, databases;
  err = memberList(answer, "sites", sites);
  if (err.empty()) err = memberList(answer, "databases", databases);
  if (!err.empty()) return err;
  TableRows rows = {{"DOMAIN", "ADDRESS", "PHP"}};
  for (auto& s : sites) rows.push_back({textOf(s, "domain"), textOf(s, "url"), textOf(s, "php")});
  table(rows);
  if (!databases.empty()) {
    std::vector<std::string> names;
    // A database entry that isn't a string is shown as its JSON text.
    for (auto& d : databases) names.push_back(d.is_string() ? d.get<std::string>() : d.dump());
    std::cout << "\nDatabases: " << terminalCell(join(names, ", ")) << std::endl;
  }
  return "";
}

// Removal always goes by the ID that findServer found, so a typed name is never posted as the ID.
std::string removeServer(cliClient& c, const CliArgs& a) {
  if (a.positional.empty()) return "usage: wendlor servers remove <name>";
  std::string id;
  std::string err = findServer(c, a.positional[0], id);
  if (!err.empty()) return err;
  return c.post("servers", Json{{"Action", "remove"}, {"ID", id}}, nullptr);
}

}  // namespace

// Cuts the hex text into upper-cased pairs joined by colons, so "ab12cd" becomes "AB:12:CD". An
// odd last character is dropped ("abc" gives "AB"), and text shorter than two characters gives "".
std::string fingerprintPairs(const std::string& hex) {
  std::vector<std::string> pairs;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) pairs.push_back(toUpper(hex.substr(i, 2)));
  return join(pairs, ":");
}

std::string cliRemoteServers(cliClient& c, const CliWords& args) {
  // With no words the command lists; "status" does the same as "list".
  std::string word = args.empty() ? "list" : args[0];
  if (word == "list" || word == "status") return listServers(c);
  // The subcommand word is dropped before flags are parsed, so positional[0] is the first word
  // after it.
  CliArgs rest = cliFlags(CliWords(args.begin() + 1, args.end()));
  if (word == "add") return addServer(c, rest);
  if (word == "sites") return serverSites(c, rest);
  if (word == "remove") return removeServer(c, rest);
  // Any other word gets the list of subcommands as its error text.
  return "servers commands: list, add, remove, sites";
}
