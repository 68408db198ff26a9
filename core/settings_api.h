// Saving the settings the page sends: the checks and normalisation of a posted
// settings object, storing it, and bringing the running system in line.
#pragma once
#include <functional>
#include <string>

#include "core/settings.h"

struct App;

// What a save sets in motion beyond the settings themselves that tests can't
// watch from outside; the defaults are the real operations.
struct SettingsEffects {
  std::function<void(App&)> restartMailCatcher;
  SettingsEffects();
};

// Reads a posted body into fresh settings and checks and normalises them;
// `current` supplies the passwords sent back masked. "" or the refusal.
std::string checkSettings(const std::string& body, const Settings& current, Settings& out);
// The whole save: checks, store, follow-ups. "" or the error.
std::string saveSettingsWith(App& a, const std::string& body, const SettingsEffects& fx);
