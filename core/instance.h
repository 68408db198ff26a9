// One panel per root folder: the instance lock, the launcher that starts the
// panel in the background, and the address file through which others find it.
#pragma once
#include <string>

struct App;

// The parts of a saved panel address that the client and a second start use.
struct PanelAddress {
  std::string host;   // host and port exactly as written, e.g. "127.0.0.1:5123"
  std::string token;  // first value of the query key "t", "" when absent
};

// Reads "http://127.0.0.1:5123/?t=abc"; false when the text has no host part.
bool parsePanelAddress(const std::string& text, PanelAddress& out);

bool tryLock(const std::string& root);
void releaseLock();
// True when this process is to run the panel server.
bool beginInstance(const std::string& root, bool serveFlag);
std::string savedURL(const std::string& root);
// "" or the error of writing the address file.
std::string publishURL(const App& a, const std::string& url);
void unpublishURL(const App& a);
