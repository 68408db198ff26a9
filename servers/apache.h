// Apache's start pieces that are worth reaching on their own: PHP's preparation
// and the message that names Apache's addresses.
#pragma once
#include <string>

#include "core/layout.h"
#include "core/settings.h"

struct App;

// Brings php.ini up to date and returns PHP's Apache module, or "" (with a
// warning) when Apache has to run without PHP.
std::string preparePHP(App& a);
std::string preparePHP(App& a, const Layout& l);
// "Apache is running: " and the HTTP address, plus the HTTPS one when on.
std::string apacheRunningMessage(const Settings& s, bool https);
