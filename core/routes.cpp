/*
 * Implements the request accessors and the route table that RouteRegistrar objects fill before
 * main runs. The HTTP layer's reader is used once: body() buffers the body and readBody streams
 * it. consumed_ and cached_ make any later call replay that buffer or fail.
 */
#include "core/routes.h"

#include "core/text.h"

std::string Request::query(const std::string& name) const {
  // Only the first match counts. An empty value and a missing name both give "", and hasQuery
  // tells the two apart.
  for (auto& kv : params)
    if (kv.first == name) return kv.second;
  return "";
}

bool Request::hasQuery(const std::string& name) const {
  for (auto& kv : params)
    if (kv.first == name) return true;
  return false;
}

std::string Request::header(const std::string& name) const {
  std::string ln = toLower(name);
  for (auto& kv : headers)
    if (toLower(kv.first) == ln) return kv.second;
  return "";
}

const std::string& Request::body() const {
  if (!cached_) {
    std::string data;
    bool whole = readBody([&data](const char* p, size_t n) {
      data.append(p, n);
      return true;
    });
    // A body cut short (a dropped connection, or one past the size bound) is
    // no body at all: a handler must never act on part of one.
    if (!whole) data.clear();
    cached_ = std::move(data);
  }
  return *cached_;
}

bool Request::readBody(const BodySink& sink) const {
  // A second read replays the buffer that body() kept. After a streamed read nothing is kept, so
  // the read fails, and body() then caches "".
  if (consumed_) return cached_.has_value() ? sink(cached_->data(), cached_->size()) : false;
  consumed_ = true;
  if (!reader) return true;
  return reader(sink);
}

std::map<std::string, Route>& routeTable() {
  static std::map<std::string, Route> table;
  return table;
}

RouteRegistrar::RouteRegistrar(const std::string& key, bool get, RouteHandler fn, std::vector<std::string> uploads) {
  routeTable()[key] = Route{get, std::move(fn), std::move(uploads)};
}

bool isUploadPath(const std::vector<std::string>& parts) {
  if (parts.size() != 2) return false;
  auto route = routeTable().find(parts[0]);
  if (route == routeTable().end()) return false;
  for (auto& u : route->second.uploads)
    if (u == parts[1]) return true;
  return false;
}

const Json& okResp() {
  static const Json ok = {{"ok", true}};
  return ok;
}
