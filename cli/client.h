// The command-line client's one link to the panel: it finds the running panel
// through the address file in the root folder, starts one in the background
// when none answers, and turns every API answer into a value or one error text.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/instance.h"  // PanelAddress

using Json = nlohmann::ordered_json;

struct HttpConn;

// Starts `<program file> --serve` for `root`, detached, with its output appended
// to logs/panel-console.log; "" or the error of the start.
std::string startPanelBackground(const std::string& root);

// One command's connection to the panel of one root folder.
struct cliClient {
  explicit cliClient(std::string rootFolder);
  ~cliClient();

  std::string root;
  std::string base;   // "http://<host>", set by connect
  std::string token;  // run token of the saved address

  // How a missing panel is started and waited for; tests replace them.
  std::function<std::string(const std::string&)> startPanel = startPanelBackground;
  int startAttempts = 100;
  std::chrono::milliseconds startPause{200};

  // True when a panel answers at the saved address.
  bool connect();
  // "" when a panel answers, possibly after starting one; else the error.
  std::string ensure();
  // One API request; `path` follows "/api/" and may hold a query. With `out`
  // the 200 answer is decoded into it. "" or the error text.
  std::string call(const std::string& method, const std::string& path, const std::string* body, Json* out);
  std::string get(const std::string& path, Json* out) { return call("GET", path, nullptr, out); }
  std::string post(const std::string& path, const Json& body, Json* out);
  // GET whose answer must be a JSON object.
  std::string getObject(const std::string& path, Json& out);
  // POST of `size` bytes read from `file` as they are sent, or, with a negative
  // size, of everything up to its end; no answer is kept.
  std::string postFile(const std::string& path, std::FILE* file, long long size);

 private:
  std::unique_ptr<HttpConn> http_;
  std::string perform(const std::string& method, const std::string& path, Json* out,
                      const std::function<void(void* curlHandle)>& setBody, const char* extraHeader = nullptr);
};

// The state request every command uses: no activity-log entries come back.
constexpr const char* kQuietState = "state?since=999999999";
