#include "servers/module.h"
#include "servers/servers.h"

// Redis's configuration and launch are not part of this build yet.
std::string redisStart(Module& m) { return m.Name + " can't be started by this panel yet."; }
void redisStop(Module&) {}
