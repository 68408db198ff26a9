// The app window (a Chromium-family browser in app mode, else the default
// browser) and the main thread's wait for quit or a terminating signal.
#pragma once
#include <string>

struct App;

void runWindow(App& a, const std::string& url);
void openAppWindow(const std::string& url);
// The browsers tried for the app window, in order of preference.
const char* const* appBrowsers();
