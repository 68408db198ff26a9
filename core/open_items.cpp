#include "core/api.h"
#include "core/app.h"

// The open items arrive with the open-item dispatcher.
std::string openItem(App&, const std::string& what) { return "unknown item"; }
