#include "servers/module.h"
#include "servers/servers.h"

// MySQL's configuration and launch are not part of this build yet.
std::string mysqlStart(Module& m) { return m.Name + " can't be started by this panel yet."; }
void mysqlStop(Module&) {}
