// The servers endpoint: the saved server panels listed (tokens masked),
// probed, added (with the trust question for a certificate the system
// doesn't trust) and removed, and the sites of one of them.
#include <re2/re2.h>

#include <chrono>
#include <ctime>

#include "core/app.h"
#include "core/json.h"
#include "core/routes.h"
#include "core/text.h"
#include "sharing/server.h"
#include "sharing/server_status.h"

namespace {

// Shared by the token pattern and by the hint shown when a pasted token doesn't match it.
constexpr const char* kTokenPrefix = "wl_";

// The servers action body.
struct ServersAction {
  std::string Action, ID, Name, URL, Token, Account, Fingerprint;
};

// Tokens longer than 8 bytes keep their first 6 and last 4 bytes around an ellipsis, so a 51-byte
// "wl_" token shows as 11 characters. Shorter ones are shown whole.
std::string maskToken(const std::string& t) {
  return t.size() > 8 ? t.substr(0, 6) + "…" + t.substr(t.size() - 4) : t;
}

// `s` is a copy, so masking never reaches the servers file.
Json listServers(App& a) {
  Json list = Json::array();
  for (auto s : loadServers(a)) {
    s.Token = maskToken(s.Token);
    list.push_back(serverToJson(s));
  }
  return list;
}

Json statusList(App& a) {
  Json list = Json::array();
  for (auto& st : serverStatuses(a)) list.push_back(st.toJson());
  return list;
}

// The name can hold slashes, because the endpoint joins every remaining path part. The server's
// whole data object is returned, not only its sites array.
ApiResult sitesOf(App& a, const std::string& name) {
  Server s;
  std::string err = findServer(a, name, s);
  if (!err.empty()) return ApiResult::fail(err);
  Json data;
  ServerError e = s.callJSON("GET", "/api/v1/sync/sites", nullptr, nullptr, &data);
  if (e.failed()) return ApiResult::fail(e.text);
  return ApiResult::ok(data);
}

// The plain text of a JSON value, as a log line shows it.
std::string plainText(const Json* v) {
  if (!v || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

std::string hostWithoutPort(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.rfind(':'));
}

// Checks run in order (address, token form, account form) before anything goes over the network.
// The server is then asked /api/v1/me with the new record, and nothing is saved unless that
// succeeds.
ApiResult addServer(App& a, const ServersAction& in) {
  static const RE2 tokenForm(std::string("^") + kTokenPrefix + "[0-9a-f]{48}$");
  static const RE2 accountForm("^[a-z][a-z0-9]{0,31}$");
  std::string err;
  std::string url = normalizeServerURL(in.URL, err);
  if (!err.empty()) return ApiResult::fail(err);
  std::string token = trimSpace(in.Token);
  if (!RE2::FullMatch(token, tokenForm))
    return ApiResult::fail(std::string("paste the whole API token (it starts with ") + kTokenPrefix + ")");
  std::string account = toLower(trimSpace(in.Account));
  if (!account.empty() && !RE2::FullMatch(account, accountForm)) return ApiResult::fail("invalid account name");

  Server s;
  // The id is "s" followed by the current nanoseconds since the epoch.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  s.ID = "s" + std::to_string(ns.count());
  s.Name = trimSpace(in.Name);
  s.URL = url;
  s.Token = token;
  s.Account = account;
  s.Fingerprint = toLower(trimSpace(in.Fingerprint));
  s.Added = formatLocal(std::time(nullptr), "%Y-%m-%d");
  if (s.Name.empty()) s.Name = hostWithoutPort(url);

  Json me;
  ServerError e = s.getObject("/api/v1/me", me);
  // An untrusted certificate is an ok answer carrying its fingerprint, not a failure. Sending the
  // add again with that value in Fingerprint makes the call pin it.
  if (!e.untrustedFp.empty()) return ApiResult::ok(Json{{"needTrust", true}, {"fingerprint", e.untrustedFp}});
  if (e.failed()) return ApiResult::fail("couldn't connect: " + e.text);

  const Json* role = findKey(me, "role");
  // Any role other than "client", or a missing or non-string role, needs an account name.
  if ((!role || !role->is_string() || role->get<std::string>() != "client") && account.empty())
    return ApiResult::fail("this is an administrator or reseller token: also enter which hosting account to use");

  // The duplicate-name check runs inside the servers lock, so two adds of one name can't both
  // pass. Names are compared in any letter case.
  err = updateServers(a, [&](std::vector<Server>& list) {
    for (auto& old : list)
      if (toLower(old.Name) == toLower(s.Name)) return "you already have a server called " + s.Name;
    list.push_back(s);
    return std::string();
  });
  if (!err.empty()) return ApiResult::fail(err);
  a.log("sync", "ok", "Connected to " + s.Name + " as " + plainText(findKey(me, "username")) + ".");
  return ApiResult::ok(Json{{"ok", true}, {"id", s.ID}});
}

// An id that matches nothing still succeeds and rewrites the list unchanged.
ApiResult removeServer(App& a, const std::string& id) {
  std::string err = updateServers(a, [&](std::vector<Server>& list) {
    std::erase_if(list, [&](const Server& s) { return s.ID == id; });
    return std::string();
  });
  if (!err.empty()) return ApiResult::fail(err);
  return ApiResult::ok(okResp());
}

// For GET, parts[1] picks the view: "status" probes every server, "sites" joins the parts after it
// into a server name, and anything else lists the saved servers. Any other method must carry a
// JSON object whose Action is "add" or "remove".
ApiResult serversEndpoint(App& a, const Request& r, const std::vector<std::string>& parts) {
  if (r.method == "GET") {
    std::string sub = parts.size() > 1 ? parts[1] : "";
    if (sub == "status") return ApiResult::ok(statusList(a));
    if (sub == "sites") {
      std::vector<std::string> rest(parts.begin() + 2, parts.end());
      return sitesOf(a, join(rest, "/"));
    }
    return ApiResult::ok(listServers(a));
  }
  Json body;
  std::string err = parseJsonObjectBody(r.body(), body);
  ServersAction in;
  if (err.empty()) {
    FieldReader fr(body);
    fr.str("Action", in.Action);
    fr.str("ID", in.ID);
    fr.str("Name", in.Name);
    fr.str("URL", in.URL);
    fr.str("Token", in.Token);
    fr.str("Account", in.Account);
    fr.str("Fingerprint", in.Fingerprint);
    err = fr.err;
  }
  if (!err.empty()) return ApiResult::fail(err);
  if (in.Action == "add") return addServer(a, in);
  if (in.Action == "remove") return removeServer(a, in.ID);
  return ApiResult::fail("unknown action");
}

}  // namespace

static RouteRegistrar serversRoute("servers", true, serversEndpoint);
