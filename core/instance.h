// One panel per root folder: the instance lock, the launcher that starts the
// panel in the background, and the address file through which others find it.
#pragma once
#include <string>

struct App;

bool tryLock(const std::string& root);
void releaseLock();
// True when this process is to run the panel server.
bool beginInstance(const std::string& root, bool serveFlag);
std::string savedURL(const std::string& root);
// "" or the error of writing the address file.
std::string publishURL(const App& a, const std::string& url);
void unpublishURL(const App& a);
