#include "servers/module.h"
#include "servers/servers.h"

// Apache's configuration and launch are not part of this build yet.
std::string apacheStart(Module& m) { return m.Name + " can't be started by this panel yet."; }
void apacheStop(Module&) {}
