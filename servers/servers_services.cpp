// What the panel core asks of the local servers: the module table of a new
// App, the PHP version for the state answer, the shared Apache restart and the
// warnings about the servers' worker account.
#include "core/services.h"
#include "servers/launcher.h"
#include "servers/module.h"
#include "servers/php_settings.h"
#include "servers/worker_user.h"

namespace {

// Under root, the web servers hand requests to the worker account; a root
// folder it can't reach would leave the user with a bare 403.
std::vector<Warning> serverWarnings(const App& a) {
  std::string text = htdocsUnreachableText(a);
  if (text.empty()) return {};
  return {{"warn", text, "", ""}};
}

ServicesRegistrar serversServices([](Services& s) {
  s.newModules = newModules;
  s.phpVersion = phpVersion;
  s.restartApacheSoon = restartApacheSoon;
  s.serverWarnings = serverWarnings;
});

}  // namespace
