#include "core/api.h"
#include "core/app.h"

// Saving settings from the page arrives with the settings endpoint.
std::string saveSettingsRequest(App&, const std::string&) { return "settings can't be changed in this build yet"; }
