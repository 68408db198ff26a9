#include "servers/module.h"
#include "servers/servers.h"

// PostgreSQL's configuration and launch are not part of this build yet.
std::string pgStart(Module& m) { return m.Name + " can't be started by this panel yet."; }
void pgStop(Module&) {}
