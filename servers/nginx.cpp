#include "servers/module.h"
#include "servers/servers.h"

// Nginx's configuration and launch are not part of this build yet.
std::string nginxStart(Module& m) { return m.Name + " can't be started by this panel yet."; }
void nginxStop(Module&) {}
void reloadNginx(App&, const std::string&) {}
