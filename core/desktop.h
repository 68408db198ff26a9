// The desktop glue: opening files, folders and addresses, the text editor, a
// terminal, modal messages and the login item (XDG autostart).
#pragma once
#include <string>

std::string shellOpen(const std::string& target);                           // xdg-open
std::string openInEditor(const std::string& editor, const std::string& file);
std::string openShell(const std::string& dir);
void messageBox(const std::string& title, const std::string& text);
std::string setOpenAtLogin(bool on);
std::string xmlEscape(const std::string& s);
// The autostart entry's path: $XDG_CONFIG_HOME/autostart/com.wendlor.panel.desktop.
std::string autostartPath();
// The text of the autostart entry that starts `exe`.
std::string autostartEntry(const std::string& exe);
