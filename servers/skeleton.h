// The root folder's standard folders and, for a root without htdocs/, the welcome site.
#pragma once
#include <string>

struct App;
// Makes the standard folders (under root: checks them too) and the welcome
// site; "" or why a folder can't be used (the welcome site is written anyway).
std::string ensureSkeleton(App& a);
