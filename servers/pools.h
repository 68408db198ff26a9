// The PHP FastCGI pools that Nginx uses.
#pragma once
struct App;
void stopPools(App& a);
