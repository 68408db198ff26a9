/*
 * Tests for the component catalogue that makeTestApp builds in a temporary root. It checks the
 * fixed order and flags of the components, and the keys of each info() object. It also checks
 * where downloaded and system components are looked for, how their versions are read, and when
 * canInstall() refuses. Downloaded components are tested by writing files under the root. System
 * components are compared with whatever layout() reports, so those checks pass whether or not the
 * servers are present on the machine.
 */
#include "components/component.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>


#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "servers/module.h"
#include "tests/test_util.h"

namespace {

TEST(Catalogue, OrderKeysAndFlags) {
  TempDir t;
  auto a = makeTestApp(t.path);
  struct Row {
    const char* id;
    const char* name;
    bool system, optional;
    std::vector<std::string> needsStopped;
  } rows[] = {
      {"apache", "Apache", true, false, {"apache"}},      {"nginx", "Nginx", true, true, {"nginx"}},
      {"nodejs", "Node.js", false, true, {}},             {"php", "PHP", true, false, {"apache"}},
      {"mariadb", "MariaDB", true, false, {"mysql"}},     {"redis", "Redis", true, true, {"redis"}},
      {"postgresql", "PostgreSQL", true, true, {"postgres"}}, {"phpmyadmin", "phpMyAdmin", false, false, {}},
      {"composer", "Composer", false, false, {}},
  };
  // The table is in catalogue order, so the size match plus the per-index checks pin both the set
  // of components and their sequence.
  ASSERT_EQ(a->components.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    auto& c = *a->components[i];
    EXPECT_EQ(c.ID, rows[i].id);
    EXPECT_EQ(c.Name, rows[i].name);
    EXPECT_EQ(c.system, rows[i].system) << c.ID;
    EXPECT_EQ(c.optional, rows[i].optional) << c.ID;
    EXPECT_EQ(c.needsStopped, rows[i].needsStopped) << c.ID;
    // findComponent must hand back the very object held in components.
    EXPECT_EQ(findComponent(*a, rows[i].id), &c);
    Json info = c.info();
    std::vector<std::string> keys;
    // Keys are collected in iteration order, so the expectation below also fixes the order in
    // which info() inserts them.
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "desc", "installed", "version", "optional", "busy",
                                              "progress", "total", "stage", "folder"}));
  }
  // Lookup is by ID and is case-sensitive, so the display name Apache finds nothing.
  EXPECT_EQ(findComponent(*a, "Apache"), nullptr);
  // The description text is checked only on layouts whose package manager is apt.
  if (a->layout().Manager == "apt")
    EXPECT_EQ(findComponent(*a, "php")->Desc, "Runs your PHP code inside Apache, installed with apt");
}

TEST(Catalogue, DownloadedComponentsAreFoundInTheRootFolder) {
  TempDir t;
  auto a = makeTestApp(t.path);
  Component* pma = findComponent(*a, "phpmyadmin");
  Component* composer = findComponent(*a, "composer");
  Component* node = findComponent(*a, "nodejs");
  EXPECT_FALSE(pma->Installed());
  EXPECT_FALSE(composer->Installed());
  EXPECT_FALSE(node->Installed());
  EXPECT_EQ(pma->where(), "phpmyadmin");
  EXPECT_EQ(composer->where(), "tools/composer.phar");
  EXPECT_EQ(node->where(), "node");

  // A lone index.php is enough for phpmyadmin to count as installed, but with no version file
  // present version() is empty.
  writeText(t.file("phpmyadmin/index.php"), "<?php");
  EXPECT_TRUE(pma->Installed());
  EXPECT_EQ(pma->version(), "");
  writeText(t.file("phpmyadmin/src/Version.php"), "    public const VERSION = '5.2.2';\n");
  EXPECT_EQ(pma->version(), "5.2.2");
  writeText(t.file("phpmyadmin/libraries/classes/Version.php"), "    public const VERSION = '5.1.4';\n");
  EXPECT_EQ(pma->version(), "5.1.4");  // the older release's file is read first

  // A fake node program: the version comes from its own output.
  writeText(t.file("node/bin/node"), "#!/bin/sh\necho v22.11.0\n");
  // Without the execute bit the script could not be run; version() drops the leading v from its
  // output, so v22.11.0 becomes 22.11.0.
  chmod(t.file("node/bin/node").c_str(), 0755);
  EXPECT_TRUE(node->Installed());
  EXPECT_EQ(node->version(), "22.11.0");
}

TEST(Catalogue, SystemComponentsFollowTheRealLayout) {
  TempDir t;
  auto a = makeTestApp(t.path);
  Layout L = a->layout();
  struct Row {
    const char* id;
    std::string probe;
  } rows[] = {{"apache", L.ApacheExe}, {"nginx", L.NginxExe}, {"mariadb", L.MariaD}};
  for (auto& r : rows) {
    Component* c = findComponent(*a, r.id);
    // Installed() must match whether the probe file exists, and where() must name that probe, so
    // the test agrees with the real machine either way.
    EXPECT_EQ(c->Installed(), fileExists(r.probe)) << r.id;
    EXPECT_EQ(c->where(), r.probe) << r.id;
    // An installed server's version must start with three dot-separated numbers; an absent one
    // reports an empty version.
    if (c->Installed()) EXPECT_TRUE(RE2::FullMatch(c->version(), R"(\d+\.\d+\.\d+.*)")) << r.id << " " << c->version();
    else EXPECT_EQ(c->version(), "") << r.id;
  }
  Component* php = findComponent(*a, "php");
  // php counts as installed exactly when the layout found a PHP module, and it then reports an 8.x
  // version.
  EXPECT_EQ(php->Installed(), !L.PHPModule.empty());
  if (php->Installed()) {
    EXPECT_EQ(php->where(), L.PHPModule);
    EXPECT_TRUE(startsWith(php->version(), "8.")) << php->version();
  }
}

TEST(Catalogue, InstallRefusals) {
  TempDir t;
  auto a = makeTestApp(t.path);
  Component* php = findComponent(*a, "php");
  EXPECT_EQ(php->canInstall(), "");
  {
    // busy is set under mu, the lock that guards the component's install state.
    std::lock_guard<std::mutex> l(php->mu);
    php->busy = true;
  }
  EXPECT_EQ(php->canInstall(), "PHP is already being installed");
  EXPECT_FALSE(php->Install());  // a second install is turned away at once
  std::lock_guard<std::mutex> l(php->mu);
  php->busy = false;
}

TEST(Catalogue, ARunningServerBlocksItsComponents) {
  TempDir t;
  auto a = makeTestApp(t.path);
  // A stand-in process of MariaDB's account whose command line names the
  // module's marker path is what the module's running test looks for.
  Module* mysql = a->module("mysql");
  // It runs until the test lets it end.
  std::string go = t.file("go");
  SpawnSpec launch;
  // With sh -c, the first argument after the script becomes $0, so the marker path shows in the
  // process's command line while go becomes $1. The loop polls every 0.05 s until go exists.
  launch.argv = {"/bin/sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.05; done", mysql->markerPath(), go};
  runAsServerAccount(launch, *mysql);
  std::string err;
  pid_t holder = spawnProcess(launch, err);
  ASSERT_GT(holder, 0) << err;
  // The process may take a moment to appear, so Running() is polled up to the limit rather than
  // checked once.
  bool running = waitUntil([&] { return mysql->Running(); }, 30);
  EXPECT_TRUE(running) << "the stand-in is seen as MariaDB running";
  if (running) {
    // mariadb lists mysql in needsStopped, so it is blocked; php lists apache instead, so it is
    // not.
    EXPECT_EQ(findComponent(*a, "mariadb")->canInstall(), "Stop " + mysql->Name + " first, then install MariaDB.");
    EXPECT_EQ(findComponent(*a, "php")->canInstall(), "");
  }
  // Creating go ends the shell loop, and waitpid reaps the child so it does not outlive the test.
  writeText(go, "");
  waitpid(holder, nullptr, 0);
}

}  // namespace
