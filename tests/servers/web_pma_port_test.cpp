/*
 * Tests the port handling of the PMA config.inc.php against the App's mysqlPort setting.
 * setPMAPort rewrites only quoted port values in a text. syncPMAPort applies it to the file only
 * when the file carries the panel's marker line, and makes no file. The httpd and nginx config
 * writers also bring that file's port in step as part of writing.
 */
#include <gtest/gtest.h>

#include "components/pma_port.h"
#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "servers/httpd_conf.h"
#include "servers/nginx_conf.h"
#include "tests/test_util.h"

// Expected rewrites: a quoted value is replaced even when empty, and every occurrence in the text
// changes. An unquoted number and a quoted value under another key stay as they are.
TEST(WebPMAPort, SetsEveryServerPortLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"$cfg['Servers'][$i]['port'] = '3306';\n", "$cfg['Servers'][$i]['port'] = '3310';\n"},
      {"$cfg['Servers'][$i]['port'] = '';\n", "$cfg['Servers'][$i]['port'] = '3310';\n"},
      {"a $cfg['Servers'][$i]['port'] = '1'; b $cfg['Servers'][$i]['port'] = '2';",
       "a $cfg['Servers'][$i]['port'] = '3310'; b $cfg['Servers'][$i]['port'] = '3310';"},
      {"$cfg['Servers'][$i]['port'] = 3306;\n", "$cfg['Servers'][$i]['port'] = 3306;\n"},
      {"$cfg['Servers'][$i]['host'] = '3306';\n", "$cfg['Servers'][$i]['host'] = '3306';\n"},
  };
  for (auto& c : cases) EXPECT_EQ(setPMAPort(c.in, 3310), c.want) << c.in;
}

namespace {

// The second line marks the file as the panel's own. The tests below show that syncPMAPort changes
// a file with this line and leaves the same port line without it untouched.
const char* kPanelConfig = "<?php\n// Created by Wendlor Panel\n$cfg['Servers'][$i]['port'] = '3306';\n";

struct WebPMAFixture : ::testing::Test {
  TempDir dir;
  // mysqlPort 3310 in the settings is the value every test expects to find written as '3310'.
  std::shared_ptr<App> a = makeTestApp(dir.file("r"), R"({"mysqlPort": 3310})");
  std::string config = a->path("phpmyadmin/config.inc.php");
};

}  // namespace

TEST_F(WebPMAFixture, OnlyThePanelsOwnConfigIsChanged) {
  writeText(config, kPanelConfig);
  syncPMAPort(*a);
  EXPECT_TRUE(contains(readText(config), "['port'] = '3310';"));

  // The same port line without the marker line, which must come back byte for byte.
  std::string users = "<?php\n$cfg['Servers'][$i]['port'] = '3306';\n";
  writeText(config, users);
  syncPMAPort(*a);
  EXPECT_EQ(readText(config), users);

  // With the file gone, syncPMAPort must not create it.
  unlink(config.c_str());
  syncPMAPort(*a);  // nothing to do, nothing made
  EXPECT_FALSE(pathExists(config));
}

// Pass 0 writes the httpd SSL config and pass 1 the nginx config. Each writer returns the written
// file's path and reports a problem through err.
TEST_F(WebPMAFixture, WebServerConfigsBringThePortInStep) {
  mkdirAll(a->path("config"));
  writeText(a->path("phpmyadmin/index.php"), "<?php\n");
  std::string err;
  for (int pass = 0; pass < 2; pass++) {
    // The panel's text with port 3306 is written again before each pass, so pass 1 can't pass on
    // the rewrite that pass 0 left.
    writeText(config, kPanelConfig);
    std::string conf = pass == 0 ? writeHttpdConfSSL(*a, a->S(), "", false, err) : writeNginxConf(*a, a->S(), {}, false, err);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(contains(readText(conf), "phpmyadmin")) << conf;
    EXPECT_TRUE(contains(readText(config), "['port'] = '3310';")) << conf;
  }
}
