// The loopback HTTP server: the page, the QR-code script, the PostgreSQL
// manager page and the token-protected API.
#pragma once
#include <cstddef>
#include <string>

struct App;
struct Request;
struct RawAnswer;

// Bounds of one request. The largest legitimate body is a composed message
// with 24 MiB of attachments in base64 inside JSON; a route that needs more
// must stream its body to disk instead.
constexpr size_t kMaxRequestBody = 40 * 1024 * 1024;
// The bound of an upload (a route's streamed import) from a caller that holds
// the token; the handler applies its own, smaller limit.
constexpr size_t kMaxUploadBody = size_t(4) << 30;
constexpr size_t kMaxHeaderBytes = 64 * 1024;  // request line and header lines
constexpr size_t kMaxHeaderLines = 100;        // header lines after the request line

// Listens on 127.0.0.1:0, sets App.panelAddr and serves on a thread of its own.
// Returns the page address, or "" with `err` set.
std::string serve(App& a, std::string& err);

// Access rules, kept apart so they can be tested without a socket.
bool pageCheck(const App& a, const Request& r);
bool apiCheck(const App& a, const Request& r);
// Compares a presented secret with the expected one in time that doesn't
// depend on where they differ.
bool sameSecret(const std::string& presented, const std::string& expected);

// The PostgreSQL manager's download handler, owned by the database tools.
void servePGDownload(App& a, const Request& r, RawAnswer& out);
