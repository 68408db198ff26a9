/*
 * Starts outside programs for the panel without waiting on them: the desktop's default opener, an
 * editor, or the first terminal found. The launchers return "" or an error text. The login item is
 * a desktop entry written into the autostart folder, naming the panel's resolved program path,
 * quoted for the Exec key.
 */
#include "core/desktop.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"

namespace {

// Starts a program detached from the panel and reaps it when it ends.
std::string startDetached(const std::vector<std::string>& argv, const std::string& dir = "") {
  SpawnSpec launch;
  launch.argv = argv;
  launch.dir = dir;
  std::string err;
  pid_t pid = spawnProcess(launch, err);
  if (pid < 0) return err;
  // Reaping in the background keeps the ended child from staying a zombie while the caller returns
  // at once.
  reapInBackground(pid);
  return "";
}

bool haveDisplay() {
  const char* d = getenv("DISPLAY");
  const char* w = getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

// Quotes one Exec argument as the desktop-entry format wants it.
std::string desktopExecArg(const std::string& arg) {
  std::string q = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  // The whole value is a string in which a backslash is itself escaped.
  return replaceAll(q, "\\", "\\\\");
}

}  // namespace

std::string shellOpen(const std::string& target) { return startDetached({"xdg-open", target}); }

std::string openInEditor(const std::string& editor, const std::string& file) {
  // An empty editor setting, or the one name checked here, falls back to the default opener.
  if (editor.empty() || editor == "notepad.exe") return startDetached({"xdg-open", file});
  return startDetached({editor, file});
}

// Terminals are tried in this order; the first found on the PATH is started in dir.
std::string openShell(const std::string& dir) {
  for (const char* term : {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"}) {
    if (lookPath(term).empty()) continue;
    return startDetached({term}, dir);
  }
  return "no terminal program found (install x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal or xterm)";
}

// The message always goes to standard error. A dialog follows only with an X or Wayland display
// and a dialog program on the PATH, and then this call blocks until the dialog is closed or 24
// hours pass.
void messageBox(const std::string& title, const std::string& text) {
  std::cerr << title << ": " << text << std::endl;
  if (!haveDisplay()) return;
  std::vector<std::string> argv;
  if (!lookPath("zenity").empty()) argv = {"zenity", "--info", "--title", title, "--text", text, "--no-markup"};
  else if (!lookPath("kdialog").empty()) argv = {"kdialog", "--title", title, "--msgbox", text};
  else return;
  // Waits until the user closes the dialog.
  runProgram(argv, std::chrono::hours(24));
}

std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string autostartPath() {
  const char* x = getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is set, non-empty and absolute; otherwise .config under
  // homeDir is used.
  std::string base = (x && *x && x[0] == '/') ? std::string(x) : joinPath(homeDir(), ".config");
  return joinPath(base, "autostart/com.wendlor.panel.desktop");
}

std::string autostartEntry(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Wendlor Panel\n"
         "Comment=Local web development control panel\n"
         "Exec=" + desktopExecArg(exe) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// The entry names the resolved path when there is one, so it points at the real file rather than a
// link. Turning the item off ignores whether the file existed and always returns "".
std::string setOpenAtLogin(bool on) {
  std::string exe = selfExe();
  if (exe.empty()) return "can't find the panel's own program file";
  std::string resolved = realPath(exe);
  if (!resolved.empty()) exe = resolved;
  std::string path = autostartPath();
  if (!on) {
    unlink(path.c_str());
    return "";
  }
  mkdirAll(dirName(path), 0755);
  return writeFileAtomic(path, autostartEntry(exe), 0644);
}
