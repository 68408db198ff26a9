// What every MariaDB client program the panel runs (mariadb, mariadb-dump,
// mariadb-admin) shares before it is handed the root password: the
// connection arguments, and the check that the panel's own server is the one
// listening on MySQL's port. Any local account may listen there while MySQL
// is stopped, or make the client send the password in clear text when it
// asks for it; neither may get the password.
#pragma once
#include <string>
#include <vector>

struct App;
struct Layout;
struct Proc;

// --no-defaults --protocol=TCP -h 127.0.0.1 -P <port> -u root --plugin-dir=<folder>.
// The folder holds only the authentication plugins that never let the other
// side read the password (client_ed25519, beside the built-in native one):
// mysql_clear_password, dialog, sha256_password and caching_sha2_password,
// which hand it over in clear text or encrypted with a key the server sends,
// can't be loaded.
std::vector<std::string> mariaConnectArgs(App& a);

// The plugin folder: tmp/mariadb-client, the panel's own, with a link to the
// system's client_ed25519.so when there is one; where it can't be made, a
// place no plugin can be in. The system's folder is never used: it holds the
// plugins that hand the password over.
std::string mariaClientPluginDir(App& a);
// The system's client_ed25519.so for the layout, "" when none is found (under
// root: none that only root can change).
std::string systemEd25519Plugin(const Layout& l);

// "" when the panel's own MySQL takes the connections to its port, else the
// one text every MariaDB client of the panel gives instead of connecting.
// `procs` is the process list MySQL's own processes are picked from.
std::string mysqlPortRefusal(App& a, const std::vector<Proc>& procs);
