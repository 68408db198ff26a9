#include "servers/pools.h"

// Pools come with the Nginx support; until then there is nothing to stop.
void stopPools(App&) {}
