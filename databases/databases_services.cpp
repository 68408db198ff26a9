#include "core/app.h"
#include "core/http_server.h"
#include "core/routes.h"

// The PostgreSQL manager's downloads come with the PostgreSQL tools.
void servePGDownload(App&, const Request&, RawAnswer& out) {
  out.status = 404;
  out.body = "404 page not found\n";
}
