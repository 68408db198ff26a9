// Remote server panels: the saved list in config/servers.json, the lookup by
// id or name, the free tunnel service's stand-in record, and the one HTTPS
// client (pinned or verified) through which every call to them goes.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct App;

// The failure of a call to a server panel. `untrustedFp` is set (64 lower-case
// hex digits) when the server's certificate failed the system's verification:
// callers may then offer to pin it.
struct ServerError {
  std::string text;
  std::string untrustedFp;
  bool failed() const { return !text.empty(); }
  static ServerError untrusted(const std::string& fp);
};

// The status line and status code of an answer.
struct HttpAnswer {
  int status = 0;
  std::string statusText;  // "404 Not Found"
};

// Receives the answer body in pieces; returning false stops the transfer
// there (what was received counts as the whole answer).
using AnswerSink = std::function<bool(int status, const char* data, size_t len)>;
using QueryMap = std::map<std::string, std::string>;

// One saved remote server panel, or the free tunnel service's stand-in
// (ID "wendlor", no token, and this computer's device key).
struct Server {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string Token;
  std::string Account;
  std::string Fingerprint;
  std::string Added;
  std::string Device;  // never written to the servers file

  // One request; any status is a success. `body` null sends none.
  ServerError call(const std::string& method, const std::string& path, const QueryMap* query,
                   const std::string* body, std::chrono::milliseconds timeout, const AnswerSink& sink,
                   HttpAnswer& answer) const;
  // One enveloped API call (60 s): `in` (or null) is sent as compact JSON,
  // the envelope's data goes to `out` (or nowhere).
  ServerError callJSON(const std::string& method, const std::string& path, const QueryMap* query,
                       const nlohmann::ordered_json* in, nlohmann::ordered_json* out) const;
  // GET `path` whose data must be an object (null: none); another type is
  // a decoding failure.
  ServerError getObject(const std::string& path, nlohmann::ordered_json& out) const;
};

// The address of a panel as typed, made into "https://host:port"; "" in
// `err` on success.
std::string normalizeServerURL(const std::string& typed, std::string& err);

// The servers file, read whole (a missing or broken file is an empty list)
// and written whole, 0600.
std::vector<Server> loadServers(App& a);
std::string saveServers(App& a, const std::vector<Server>& list);
// Reads, changes and writes the list under one hold of the servers lock.
std::string updateServers(App& a, const std::function<std::string(std::vector<Server>&)>& change);

// A saved server by exact id or by name in any letter case; "" or "wendlor"
// is the free tunnel service.
std::string findServer(App& a, const std::string& name, Server& out);
// The free tunnel service's stand-in record, with this computer's device key.
std::string freeTunnelServer(App& a, Server& out);

// Percent-encoding of everything but unreserved bytes; in a query a space
// may be written "+".
std::string urlEscape(const std::string& s, bool spaceAsPlus);

// The record as the servers file holds it (no device key).
nlohmann::ordered_json serverToJson(const Server& s);
