// The loopback HTTP server: the page, the QR-code script, the PostgreSQL
// manager page and the token-protected API.
#pragma once
#include <string>

struct App;
struct Request;
struct RawAnswer;

// Listens on 127.0.0.1:0, sets App.panelAddr and serves on a thread of its own.
// Returns the page address, or "" with `err` set.
std::string serve(App& a, std::string& err);

// Access rules, kept apart so they can be tested without a socket.
bool pageCheck(const App& a, const Request& r);
bool apiCheck(const App& a, const Request& r);

// The PostgreSQL manager's download handler, owned by the database tools.
void servePGDownload(App& a, const Request& r, RawAnswer& out);
