/*
 * Starts a site's share through a saved server or the free tunnel service, and reads the tunnel
 * status a server reports. A start resolves the site, claims it against a second start, resolves
 * the server and link name, makes the link on the server if it is missing, fetches the client
 * settings and writes a per-link config for runTunnelClient. The choice is saved and the link
 * published only once the link is up and no stop has cancelled the start. The decoders turn server
 * replies into structs and report shape errors as text.
 */
#include "sharing/tunnel_share.h"

#include <re2/re2.h>

#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/module.h"
#include "core/text.h"
#include "sharing/frpc.h"
#include "sharing/server.h"
#include "sharing/share_prefs.h"
#include "sharing/share_registry.h"
#include "sites/sites.h"

namespace {

const RE2& linkNamePattern() {
  // Allows 1 to 32 characters of a-z, 0-9 and '-', starting and ending with a letter or digit: "a"
  // and "my-site" pass, but "-a" and "a-" don't.
  static const RE2 re("^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$");
  return re;
}

// A Server with a device key (in this code only freeTunnelServer sets one) uses the desktop path.
std::string tunnelsPath(const Server& s) { return s.Device.empty() ? "/api/v1/tunnels" : "/api/v1/desktop/tunnels"; }

// Reads a list member: every entry must be of the member's kind.
std::string readList(const Json& obj, const std::string& key, const std::function<std::string(const Json&)>& each) {
  // A missing or null member is an empty list, but a non-array is an error; the first failing
  // entry stops the walk.
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return "";
  if (!v->is_array()) return "json: cannot unmarshal " + jsonTypeName(*v) + " into field " + key + " of type list";
  for (auto& e : *v) {
    std::string err = each(e);
    if (!err.empty()) return err;
  }
  return "";
}

std::string decodeObject(const Json& data, const std::function<std::string(FieldReader&)>& fields) {
  // Null data decodes to nothing and leaves the target untouched; a FieldReader error wins over
  // the callback's own.
  if (data.is_null()) return "";
  if (!data.is_object()) return "json: cannot unmarshal " + jsonTypeName(data) + " into an object";
  FieldReader fr(data);
  std::string err = fields(fr);
  return fr.err.empty() ? err : fr.err;
}

std::string decodeInfo(const Json& data, TunnelInfo& t) {
  return decodeObject(data, [&](FieldReader& fr) {
    fr.boolean("enabled", t.Enabled);
    fr.str("domain", t.Domain);
    fr.integer("limit", t.Limit);
    fr.boolean("server_online", t.ServerOnline);
    fr.str("server_addr", t.ServerAddr);
    fr.integer("server_port", t.ServerPort);
    return readList(data, "tunnels", [&](const Json& e) {
      TunnelLink l;
      std::string err = decodeObject(e, [&](FieldReader& f) {
        f.str("name", l.Name);
        f.str("url", l.URL);
        f.integer("port", l.Port);
        f.boolean("online", l.Online);
        return std::string();
      });
      t.Tunnels.push_back(l);
      return err;
    });
  });
}

std::string decodeClient(const Json& data, TunnelClient& c) {
  return decodeObject(data, [&](FieldReader& fr) {
    fr.str("name", c.Name);
    fr.str("url", c.URL);
    fr.str("server_addr", c.ServerAddr);
    fr.integer("server_port", c.ServerPort);
    fr.str("auth_token", c.AuthToken);
    fr.str("user", c.User);
    fr.str("key", c.Key);
    return readList(data, "arches", [&](const Json& e) {
      if (!e.is_string()) return "json: cannot unmarshal " + jsonTypeName(e) + " into field arches of type string";
      c.Arches.push_back(e.get<std::string>());
      return std::string();
    });
  });
}

// Holds the site for one start and lets it go however the start ends.
struct StartClaim {
  std::string site;
  ShareStartPtr start;
  // Releases only a claim that was granted, and releaseShareStart removes nothing if the site's
  // start is no longer this one.
  ~StartClaim() {
    if (start) releaseShareStart(site, start);
  }
};

}  // namespace

Json TunnelInfo::toJson() const {
  Json j{{"enabled", Enabled}, {"domain", Domain}, {"limit", Limit}, {"server_online", ServerOnline}};
  if (!ServerAddr.empty()) j["server_addr"] = ServerAddr;
  // server_addr and server_port are omitted when unset, but tunnels is always an array, even when
  // empty.
  if (ServerPort != 0) j["server_port"] = ServerPort;
  Json list = Json::array();
  for (auto& l : Tunnels) list.push_back(Json{{"name", l.Name}, {"url", l.URL}, {"port", l.Port}, {"online", l.Online}});
  j["tunnels"] = list;
  return j;
}

Json TunnelEndpoint::toJson() const {
  return Json{{"enabled", Enabled}, {"domain", Domain}, {"server_addr", ServerAddr}, {"server_port", ServerPort},
              {"limit", Limit}};
}

// Turns any text into a link name. For example, "My Site!" lowers to "my site!", each run of other
// characters becomes one hyphen ("my-site-") and the edge hyphens go ("my-site"); if nothing is
// left, the result is "site".
std::string tunnelNameFor(const std::string& text) {
  static const RE2 other("[^a-z0-9-]+");
  std::string s = toLower(text);
  RE2::GlobalReplace(&s, other, "-");
  auto trimHyphens = [](std::string& v) {
    size_t b = v.find_first_not_of('-');
    if (b == std::string::npos) {
      v.clear();
      return;
    }
    v = v.substr(b, v.find_last_not_of('-') - b + 1);
  };
  trimHyphens(s);
  // Cutting at 32 can leave a hyphen at the end, so the trim runs again; the result always matches
  // linkNamePattern.
  if (s.size() > 32) {
    s = s.substr(0, 32);
    trimHyphens(s);
  }
  return s.empty() ? "site" : s;
}

std::string serverTunnels(App& a, const std::string& id, TunnelInfo& out) {
  Server s;
  std::string err = findServer(a, id, s);
  if (!err.empty()) return err;
  Json data;
  ServerError e = s.callJSON("GET", tunnelsPath(s), nullptr, nullptr, &data);
  err = e.failed() ? e.text : decodeInfo(data, out);
  // An error naming the missing route is reported as a server panel too old for tunnels.
  if (contains(err, "No such endpoint"))
    return s.Name + " doesn't have Wendlor Tunnel yet: update the server panel (wl-admin update)";
  return err;
}

std::string freeEndpoint(App& a, TunnelEndpoint& out) {
  static const RE2 hostName("^[A-Za-z0-9.-]{1,253}$");
  Server s;
  std::string err = freeTunnelServer(a, s);
  if (!err.empty()) return err;
  Json data;
  ServerError e = s.callJSON("GET", "/api/v1/desktop/endpoint", nullptr, nullptr, &data);
  if (e.failed()) return e.text;
  err = decodeObject(data, [&](FieldReader& fr) {
    fr.boolean("enabled", out.Enabled);
    fr.str("domain", out.Domain);
    fr.str("server_addr", out.ServerAddr);
    fr.integer("server_port", out.ServerPort);
    fr.integer("limit", out.Limit);
    return std::string();
  });
  if (!err.empty()) return err;
  // A missing, zero or out-of-range port falls back to 7000; an empty address passes, and the
  // caller then ignores it.
  if (out.ServerPort < 1 || out.ServerPort > 65535) out.ServerPort = 7000;
  if (!out.ServerAddr.empty() && !RE2::FullMatch(out.ServerAddr, hostName))
    return "the server panel sent an endpoint that isn't a host name: " + quote(out.ServerAddr);
  return "";
}

std::string startServerShare(App& a, const std::string& site, const std::string& id, const std::string& wanted) {
  Site st;
  std::string err = siteByName(a, site, st);
  if (!err.empty()) return err;
  Module* apache = a.module("apache");
  if (!apache || !apache->Running()) return "start Apache first";
  // Claimed before the site's share is looked at: two starts that both saw
  // no share would each run a client, and only the last would be stoppable.
  StartClaim claim{site, claimShareStart(a, site)};
  // A null claim means the panel is closing or another start of this site holds the claim.
  if (!claim.start) {
    if (a.quit.closed()) return "Wendlor Panel is closing";
    return "a share of " + site + " is already starting; wait for it to finish";
  }
  if (SharePtr old = shareOf(site)) {
    // A share of this site through the same server, whether connecting or live, counts as done; a
    // share through another server is ended first.
    if (old->via == "wendlor" && old->server == id) return "";
    endShare(site);
  }
  Server server;
  err = findServer(a, id, server);
  if (!err.empty()) return err;
  // With no wanted name, one is derived from the site's slug; a typed name is trimmed and lowered,
  // then must match the pattern.
  std::string link = toLower(trimSpace(wanted.empty() ? tunnelNameFor(st.Slug) : wanted));
  if (!RE2::FullMatch(link, linkNamePattern()))
    return "link name: 1-32 lowercase letters, numbers and - (not at the start or end)";
  TunnelInfo info;
  err = serverTunnels(a, id, info);
  if (!err.empty()) return err;
  bool free = !server.Device.empty();
  if (!info.Enabled) {
    if (free) return "free Wendlor Tunnel links are switched off on " + server.Name + " right now — try again later";
    return "Wendlor Tunnel isn't switched on on " + server.Name +
           ": in the server panel, an administrator turns it on under Tunnels";
  }
  bool exists = false;
  for (auto& l : info.Tunnels) exists = exists || l.Name == link;
  // The link is made on the server only when the server's list lacks the name, and it points at
  // the local Apache port.
  int port = a.S().ApachePort;
  if (!exists) {
    a.log("sites", "info", "Making the link " + link + "." + info.Domain + " on " + server.Name + "…");
    Json body{{"name", link}, {"port", port}};
    ServerError e = server.callJSON("POST", tunnelsPath(server), nullptr, &body, nullptr);
    if (e.failed()) return e.text;
  }
  Json data;
  TunnelClient client;
  ServerError e = server.callJSON("GET", tunnelsPath(server) + "/" + urlEscape(link, false) + "/client", nullptr,
                                  nullptr, &data);
  err = e.failed() ? e.text : decodeClient(data, client);
  if (!err.empty()) return err;
  // For the free service, a successful endpoint reply with an address overrides the client's
  // server address and port; any failure keeps the client's own.
  if (free) {
    TunnelEndpoint ep;
    if (freeEndpoint(a, ep).empty() && !ep.ServerAddr.empty()) {
      client.ServerAddr = ep.ServerAddr;
      client.ServerPort = ep.ServerPort;
      a.log("sites", "info", sprintf_("Tunnel endpoint from %s: %s:%d", server.Name.c_str(), ep.ServerAddr.c_str(),
                                      ep.ServerPort));
    }
  }
  if (client.ServerAddr.empty() || client.Key.empty() || client.AuthToken.empty())
    return server.Name + " didn't send the tunnel settings";
  std::string program = ensureFrpc(a, server, client, err);
  if (!err.empty()) return err;
  mkdirAll(a.path("config/tunnels"), 0700);
  std::string config = a.path("config/tunnels/" + link + ".toml");
  err = writeFileAtomic(config, frpcConfig(port, client), 0600, false);
  if (!err.empty()) return err;

  SharePtr sh;
  // Each attempt uses a fresh Share. A failed attempt is taken out of the registry and its client
  // killed, because runTunnelClient leaves the process running. A link made in this call gets one
  // retry after 3 s when the first attempt reports an unknown key; every other failure ends the
  // start.
  for (int attempt = 1;; attempt++) {
    sh = std::make_shared<Share>();
    sh->server = id;
    sh->serverName = server.Name;
    sh->tunnel = link;
    auto [line, ok] = runTunnelClient(a, site, program, config, sh, claim.start);
    if (ok) break;
    unregisterShare(site, sh);
    killShareClient(sh);
    if (shareStartCancelled(claim.start)) return kShareStopped;
    if (!exists && attempt == 1 && contains(line, "unknown or removed tunnel key")) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      continue;
    }
    // An empty line means neither success nor an error line arrived within the wait.
    if (line.empty())
      return "couldn't reach the tunnel on " + server.Name +
             " (port 7000). Check your internet connection, and that the server's firewall allows port 7000";
    return friendlyTunnelError(line, server.Name);
  }
  // A stop while the client connected has killed it already.
  if (shareStartCancelled(claim.start)) return kShareStopped;
  // The choice is saved only after the link is up, so a failed start keeps the previous choice.
  saveSharePref(a, site, SharePref{"wendlor", id, link});
  shareReady(a, site, sh, client.URL,
             "Sharing " + site + " at " + client.URL + " through " + server.Name +
                 " (anyone with the link can open it).");
  return "";
}

std::string startShare(App& a, const std::string& site) {
  std::string err;
  siteDir(a, site, err);
  if (!err.empty()) return err;
  Site st;
  // The slug names the link when the site is found and has one; otherwise the folder name does.
  std::string base = siteByName(a, site, st).empty() && !st.Slug.empty() ? st.Slug : site;
  return startServerShare(a, site, "wendlor", tunnelNameFor(base));
}
