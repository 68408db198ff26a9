// The contract between the HTTP layer and the API: the request as handlers see
// it, a handler's result, and the route table that subsystems fill at start-up
// through RouteRegistrar objects.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

struct App;

using BodySink = std::function<bool(const char* data, size_t len)>;

struct Request {
  std::string method;
  std::string path;      // decoded, without the query
  std::string rawQuery;  // as sent, without '?'
  std::vector<std::pair<std::string, std::string>> params;   // decoded query, in order
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  // Streams the body to a sink; set by the HTTP layer (absent: no body).
  std::function<bool(const BodySink&)> reader;

  std::string query(const std::string& name) const;   // first value, "" when absent
  bool hasQuery(const std::string& name) const;
  std::string header(const std::string& name) const;  // first value, case-insensitive
  // The whole body, read on first use.
  const std::string& body() const;
  // Streams the body in pieces; false when reading failed or the sink stopped.
  bool readBody(const BodySink& sink) const;
  bool bodyConsumed() const { return consumed_; }

 private:
  mutable std::optional<std::string> cached_;
  mutable bool consumed_ = false;
};

// A handler's answer: a value (status 200) or an error text (status 400).
struct ApiResult {
  Json value;
  std::string error;
  bool failed = false;
  // The value already encoded as an answer (a long list kept ready between
  // requests); sent instead of `value` when set.
  std::string encoded;
  static ApiResult ok(Json v) { return {std::move(v), "", false, {}}; }
  static ApiResult okEncoded(std::string json) { return {nullptr, "", false, std::move(json)}; }
  static ApiResult fail(std::string e) { return {nullptr, std::move(e), true, {}}; }
};

using RouteHandler = std::function<ApiResult(App&, const Request&, const std::vector<std::string>&)>;

struct Route {
  bool get = false;  // also answers GET
  RouteHandler fn;
  // Sub-paths ("import") whose body streams into a file or a program and is
  // bounded by the handler itself; the server's body cap doesn't apply there.
  std::vector<std::string> uploads;
};

// The route table: endpoint key to route. Filled before main runs, read after.
std::map<std::string, Route>& routeTable();

struct RouteRegistrar {
  RouteRegistrar(const std::string& key, bool get, RouteHandler fn, std::vector<std::string> uploads = {});
};

// Whether the API path parts name an upload sub-path of their route.
bool isUploadPath(const std::vector<std::string>& parts);

// The shared {"ok":true} answer of every successful routed action.
const Json& okResp();

// An answer written whole by a raw handler (the PostgreSQL download).
struct RawAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
};
