/*
 * Checks the functions that hand files and links to desktop programs. FakePrograms puts small
 * shell scripts named like those programs first on PATH, and each script appends its name and
 * arguments to one shared "calls" file that the test reads back. The file also covers which
 * browser opens the app window, the autostart entry written under XDG_CONFIG_HOME, and XML
 * escaping.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "core/desktop.h"
#include "core/files.h"
#include "core/window.h"
#include "tests/test_util.h"

namespace {

// Puts recording stand-ins for desktop programs first on PATH for one test.
struct FakePrograms {
  // Holds both the scripts and the calls file they append to.
  TempDir dir;
  std::string oldPath;
  FakePrograms() {
    const char* p = getenv("PATH");
    oldPath = p ? p : "";
    // Prepending lets these scripts win over any real program of the same name. The destructor
    // restores the old PATH, so each FakePrograms covers one scope.
    setenv("PATH", (dir.path + ":" + oldPath).c_str(), 1);
  }
  ~FakePrograms() { setenv("PATH", oldPath.c_str(), 1); }
  void add(const std::string& name) {
    std::string path = dir.file(name);
    // Each call logs one line of the form "name args". Because $* joins the arguments with spaces,
    // one argument containing a space looks the same as two.
    writeText(path, "#!/bin/sh\necho \"" + name + " $*\" >> " + dir.file("calls") + "\n");
    chmod(path.c_str(), 0755);
  }
  std::string calls() {
    // The programs may run after the call returns, so this polls up to 100 times at 20 ms, about
    // two seconds. It returns the first non-empty content, or "" if nothing was called.
    for (int i = 0; i < 100; i++) {
      std::string c = readText(dir.file("calls"));
      if (!c.empty()) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
};

}  // namespace

TEST(Desktop, OpeningGoesThroughXdgOpenOrTheEditor) {
  // An empty editor, or one ending in ".exe", falls back to xdg-open. Any other name is run itself
  // with the file.
  struct Case {
    std::string editor, want;
  } cases[] = {
      {"", "xdg-open /x/httpd.conf\n"},
      {"notepad.exe", "xdg-open /x/httpd.conf\n"},
      {"myedit", "myedit /x/httpd.conf\n"},
  };
  for (auto& c : cases) {
    // A fresh FakePrograms per case gives each case its own calls file and PATH.
    FakePrograms f;
    f.add("xdg-open");
    f.add("myedit");
    EXPECT_EQ(openInEditor(c.editor, "/x/httpd.conf"), "");
    EXPECT_EQ(f.calls(), c.want) << c.editor;
  }
  FakePrograms f;
  f.add("xdg-open");
  // The link is passed as a single argument even though it contains a space.
  EXPECT_EQ(shellOpen("https://example.test/a b"), "");
  EXPECT_EQ(f.calls(), "xdg-open https://example.test/a b\n");
  // An editor program that can't be found comes back as an error text.
  EXPECT_NE(openInEditor("no-such-editor-here", "/x"), "");
}

TEST(Desktop, AppWindowPrefersTheBrowserOrder) {
  FakePrograms f;
  f.add("chromium");
  f.add("google-chrome");
  // Both browsers are present but only google-chrome is called, so it ranks before chromium.
  openAppWindow("http://127.0.0.1:1/?t=x");
  EXPECT_EQ(f.calls(), "google-chrome --app=http://127.0.0.1:1/?t=x --window-size=1180,800 --new-window\n");
}

TEST(Desktop, LoginItemIsAnAutostartEntry) {
  TempDir t;
  // Pointing XDG_CONFIG_HOME at the temp folder keeps the entry out of the user's real
  // configuration; it is unset again at the end.
  setenv("XDG_CONFIG_HOME", t.path.c_str(), 1);
  EXPECT_EQ(autostartPath(), t.file("autostart/com.wendlor.panel.desktop"));
  EXPECT_EQ(setOpenAtLogin(false), "");  // nothing to remove is fine
  EXPECT_EQ(setOpenAtLogin(true), "");
  std::string entry = readText(autostartPath());
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // Exec holds the real path of the running executable, in quotes.
  EXPECT_NE(entry.find("Exec=\"" + realPath(selfExe()) + "\"\n"), std::string::npos);
  EXPECT_EQ(setOpenAtLogin(false), "");
  EXPECT_FALSE(fileExists(autostartPath()));
  unsetenv("XDG_CONFIG_HOME");
  // Quote, dollar and backslash are escaped twice over, so '"' becomes \\" and one backslash
  // becomes four.
  EXPECT_NE(autostartEntry("/opt/a \"b\" $c\\d").find(R"(Exec="/opt/a \\"b\\" \\$c\\\\d")"), std::string::npos);
}

// Text that is already escaped is escaped again, and double quotes are left as they are.
TEST(Desktop, XmlEscape) { EXPECT_EQ(xmlEscape("a&b<c>\"d&amp;"), "a&amp;b&lt;c&gt;\"d&amp;amp;"); }
