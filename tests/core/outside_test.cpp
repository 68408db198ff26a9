/*
 * Checks the table of outside services and the environment overrides of their base addresses. Each
 * service name is unique, has no trailing slash on its base and gets an override variable named
 * after it. rebaseOutside moves a link onto the override only when the link starts with the
 * service's base followed by a path.
 */
#include "core/outside.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

TEST(Outside, EveryServiceIsListedOnceAndOverridable) {
  std::set<std::string> seen;
  for (auto& s : outsideServices()) {
    EXPECT_TRUE(seen.insert(s.name).second) << s.name;
    // A base never ends in '/', so a path can be appended to it directly.
    EXPECT_EQ(std::string(s.base).back() == '/', false) << s.name;
  }
  for (const char* n : {"sources", "php", "mariadb", "node", "phpmyadmin", "composer", "github", "wordpress", "tunnel"})
    EXPECT_TRUE(seen.count(n)) << n;
  // The variable name is the upper-cased service name with '-' turned into '_', set between a
  // fixed prefix and "_URL".
  EXPECT_EQ(outsideEnvName("php-downloads"), "WENDLOR_PHP_DOWNLOADS_URL");
}

TEST(Outside, OverrideReplacesBaseAndRebasesLinks) {
  // Cleared first, so an override inherited from the environment can't change the default.
  unsetenv("WENDLOR_COMPOSER_URL");
  EXPECT_EQ(outsideURL("composer"), "https://getcomposer.org");
  EXPECT_EQ(outsideURL("nope"), "");
  EXPECT_EQ(rebaseOutside("https://getcomposer.org/versions"), "https://getcomposer.org/versions");
  setenv("WENDLOR_COMPOSER_URL", "http://127.0.0.1:9/c/", 1);
  // A trailing slash on the override is dropped, so rebased links don't get "//".
  EXPECT_EQ(outsideURL("composer"), "http://127.0.0.1:9/c");
  EXPECT_EQ(rebaseOutside("https://getcomposer.org/versions"), "http://127.0.0.1:9/c/versions");
  // A host that merely starts with the base's host isn't a match; the base must be followed by a
  // path.
  EXPECT_EQ(rebaseOutside("https://getcomposer.org.evil/x"), "https://getcomposer.org.evil/x");
  EXPECT_EQ(rebaseOutside("https://example.com/x"), "https://example.com/x");
  // Unset again, so later tests see the defaults.
  unsetenv("WENDLOR_COMPOSER_URL");
}
