// The app window (a Chromium-family browser in app mode, else the default
// browser) and the main thread's wait for quit or a terminating signal.
#pragma once
#include <string>

struct App;

// `url` is the page address with the run token, printed for a foreground
// panel; the window is sent there through the root folder's private page file.
void runWindow(App& a, const std::string& url);
// Opens `url` in the app window. It becomes a browser's argument, which every
// local account can read: never an address with the run token.
void openAppWindow(const std::string& url);
// Shows the page at `pageAddress` (which holds the run token) in the app
// window: writes the page file of root folder `root` that forwards there and
// hands the browser only that file's location. "" or the error of writing it.
std::string openPanelPage(const std::string& root, const std::string& pageAddress);
// The browsers tried for the app window, in order of preference.
const char* const* appBrowsers();
