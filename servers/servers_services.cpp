// What the panel core asks of the local servers: the module table of a new
// App, the PHP version for the state answer and the shared Apache restart.
#include "core/services.h"
#include "servers/launcher.h"
#include "servers/module.h"
#include "servers/php_settings.h"

namespace {

ServicesRegistrar registrar([](Services& s) {
  s.newModules = newModules;
  s.phpVersion = phpVersion;
  s.restartApacheSoon = restartApacheSoon;
});

}  // namespace
