// Nginx's control: the arguments every run of the program gets, the
// configuration test, signals to the running master, and the messages that
// name its addresses.
#pragma once
#include <string>
#include <vector>

#include "core/settings.h"

struct Module;

// "-p <root>/tmp/nginx/", "-c <root>/config/nginx.conf" and, when the version
// allows it, "-e <root>/logs/nginx_error.log".
std::vector<std::string> nginxArgs(const Module& m);
// Whether an Nginx of that version understands "-e" (1.19.5 and later).
bool nginxTakesErrorLogFlag(const std::string& version);
// "" when the configuration passes Nginx's own test, else the error.
std::string nginxTest(Module& m);
// Sends "quit" or "reload" through the program; false when that failed, with
// Nginx's trimmed output (possibly empty) in `out`.
bool nginxSignal(Module& m, const std::string& sig, std::string& out);
// "Nginx is running: " and the HTTP address, plus the HTTPS one when on.
std::string nginxRunningMessage(const Settings& s, bool https);
// The line that says where the sites are, for the HTTP port.
std::string nginxSitesMessage(const Settings& s);
