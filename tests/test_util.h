// Helpers for the unit tests: a temporary root folder that is removed at the
// end, and an App built in it with test-friendly settings.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "core/app.h"

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string file(const std::string& rel) const { return path + "/" + rel; }
};

// Writes `settingsJson` (when not empty) as wendlor.json and builds an App.
std::shared_ptr<App> makeTestApp(const std::string& root, const std::string& settingsJson = "");
void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);
// Polls `cond` every 50 ms until it holds or `seconds` have passed; its last answer.
bool waitUntil(const std::function<bool()>& cond, int seconds = 15);
// The permission bits of a path (a link's own, not its target's); -1 when missing.
int modeOf(const std::string& path);
// A TCP port on 127.0.0.1 that was free a moment ago (the system's choice).
int freeTestPort();
// A socket of this process listening on 127.0.0.1:port; -1 when the port is taken.
int listenOnLoopback(int port);
struct Module;
struct SpawnSpec;
// Makes `launch` run as the account the panel runs the module's server as
// (nothing changes for the panel's own): a stand-in for that server must be
// a process of that account to count as the server.
void runAsServerAccount(SpawnSpec& launch, const Module& m);
