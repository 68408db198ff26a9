// PHP FastCGI pools: php-cgi processes on loopback ports that Nginx hands PHP
// to. A pool lives from the Nginx start or reload that needed it until no web
// server needs it any more; a healthy pool is reused.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct App;
struct Module;

// One PHP installation that can serve FastCGI.
struct PHPInstall {
  std::string Branch;   // the series, "8.2"
  std::string Version;  // "8.2.7"
  bool Main = false;    // the PHP that Apache and the main php.ini serve
  std::string CGI;      // its php-cgi program
  std::string Ini;      // the pool's php.ini, <root>/config/fcgi/php.ini
};

constexpr int kPoolPortFirst = 9100;
constexpr int kPoolPortEnd = 9500;  // excluded

std::vector<PHPInstall> phpInstalls(const App& a);
// The install of that series ("" for the main one), if any.
std::optional<PHPInstall> phpInstall(const App& a, const std::string& branch);
// A module record that recognises the pool's processes by its php.ini path.
std::shared_ptr<Module> poolModule(App& a, const PHPInstall& in);
std::set<int> usedPoolPorts();

// The ports of a healthy pool for the series, starting one when needed; on
// failure none, with `err` set.
std::vector<int> ensurePool(App& a, const std::string& branch, std::string& err);
// Starts the install's pool (replacing a registered one); the ready ports or `err`.
std::vector<int> startPool(App& a, const PHPInstall& in, std::string& err);

std::string joinPorts(const std::vector<int>& ports);
// Whether a listener can be opened on 127.0.0.1 at the port.
bool freeLocalPort(int port);
// The first port of the pool range that no pool uses and `isFree` accepts; 0 when none.
int choosePoolPort(const std::set<int>& used, const std::function<bool(int)>& isFree);

void stopPool(App& a, const std::string& key);
// Stops every pool and kills stray pool processes of this root folder.
void stopPools(App& a);
// Stops the pools that no remaining web server needs; `which` ("apache" or
// "nginx") is the one going down.
void webServerStopped(App& a, const std::string& which);
