#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "core/files.h"
#include "core/settings.h"
#include "core/text.h"
#include "sites/newsite.h"
#include "tests/test_util.h"

namespace {

// The parts of WordPress's own wp-config-sample.php that are filled in.
const char* kSample = R"(<?php
define( 'DB_NAME', 'database_name_here' );
define( 'DB_USER', 'username_here' );
define( 'DB_PASSWORD', 'password_here' );
define( 'DB_HOST', 'localhost' );
define( 'AUTH_KEY',         'put your unique phrase here' );
define( 'SECURE_AUTH_KEY',  'put your unique phrase here' );
define( 'LOGGED_IN_KEY',    'put your unique phrase here' );
define( 'NONCE_KEY',        'put your unique phrase here' );
define( 'AUTH_SALT',        'put your unique phrase here' );
define( 'SECURE_AUTH_SALT', 'put your unique phrase here' );
define( 'LOGGED_IN_SALT',   'put your unique phrase here' );
define( 'NONCE_SALT',       'put your unique phrase here' );
$table_prefix = 'wp_';

/* That's all, stop editing! Happy publishing. */
require_once ABSPATH . 'wp-settings.php';
)";

// The exact text writeWPConfig is expected to add, compared byte for byte in both config tests.
const char* kConfigBlock =
    "/* Added by Wendlor Panel: works on any local address and on shared links. */\n"
    "define( 'WP_ENVIRONMENT_TYPE', 'local' );\n"
    "if ( ( $_SERVER['HTTP_X_FORWARDED_PROTO'] ?? '' ) === 'https' ) { $_SERVER['HTTPS'] = 'on'; }\n"
    "if ( ! empty( $_SERVER['HTTP_HOST'] ) ) {\n"
    "\t$wl_scheme = ( ! empty( $_SERVER['HTTPS'] ) && $_SERVER['HTTPS'] !== 'off' ) ? 'https' : 'http';\n"
    "\tdefine( 'WP_HOME', $wl_scheme . '://' . $_SERVER['HTTP_HOST'] );\n"
    "\tdefine( 'WP_SITEURL', WP_HOME );\n"
    "}\n";

// Default settings with only the MySQL port and root password changed, since those are what reach
// DB_HOST and DB_PASSWORD.
Settings settingsWith(int port, const std::string& pass) {
  Settings s = defaultSettings();
  s.MySQLPort = port;
  s.MySQLRootPass = pass;
  return s;
}

}  // namespace

// Only backslash and single quote are escaped, so "it's" becomes 'it\'s', while $ and " pass
// through unchanged inside single quotes.
TEST(WordPress, PhpQuote) {
  EXPECT_EQ(phpQuote(""), "''");
  EXPECT_EQ(phpQuote("it's"), "'it\\'s'");
  EXPECT_EQ(phpQuote("a\\b"), "'a\\\\b'");
  EXPECT_EQ(phpQuote("$x\"y"), "'$x\"y'");
}

TEST(WordPress, RandomStringUsesOnlyTheAlphabet) {
  std::string alphabet = kSaltAlphabet;
  ASSERT_EQ(alphabet.size(), 89u);
  // With 89 characters, 20000 draws make it practically certain that every character appears, so a
  // missing one points to a narrower alphabet.
  std::string s = randomString(20000);
  ASSERT_EQ(s.size(), 20000u);
  std::set<char> seen(s.begin(), s.end());
  for (char c : seen) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
  EXPECT_EQ(seen.size(), 89u) << "every character turns up in a long draw";
  EXPECT_NE(randomString(64), randomString(64));
}

TEST(WordPress, ConfigFromTheSample) {
  TempDir t;
  writeText(t.file("wp-config-sample.php"), kSample);
  // The password it's\x checks that the quote and the backslash are both escaped when written into
  // PHP.
  ASSERT_EQ(writeWPConfig(t.path, "wp_my_blog", settingsWith(3307, "it's\\x")), "");
  std::string c = readText(t.file("wp-config.php"));
  EXPECT_TRUE(contains(c, "define( 'DB_NAME', 'wp_my_blog' );"));
  EXPECT_TRUE(contains(c, "define( 'DB_USER', 'root' );"));
  EXPECT_TRUE(contains(c, "define( 'DB_PASSWORD', 'it\\'s\\\\x' );"));
  EXPECT_TRUE(contains(c, "define( 'DB_HOST', '127.0.0.1:3307' );"));
  EXPECT_FALSE(contains(c, "put your unique phrase here"));
  std::set<std::string> salts;
  for (auto& line : split(c, "\n")) {
    if (!contains(line, "_KEY',") && !contains(line, "_SALT',")) continue;
    auto parts = split(line, "'");  // the value holds no quote
    // Five parts means exactly two quoted strings: parts[1] is the constant's name and parts[3]
    // its value.
    ASSERT_EQ(parts.size(), 5u) << line;
    std::string v = parts[3];
    EXPECT_EQ(v.size(), 64u) << line;
    EXPECT_EQ(v.find_first_not_of(kSaltAlphabet), std::string::npos) << line;
    salts.insert(v);
  }
  EXPECT_EQ(salts.size(), 8u) << "eight keys and salts, each its own";
  // The block sits after the prefix line and its blank line, followed by a newline, just before
  // the marker.
  EXPECT_TRUE(contains(c, std::string("$table_prefix = 'wp_';\n\n") + kConfigBlock + "\n/* That's all, stop editing!"));
  EXPECT_EQ(readText(t.file("wp-config-sample.php")), kSample) << "the sample stays as it was";
}

TEST(WordPress, EmptyPasswordMissingMarkerAndMissingSample) {
  TempDir t;
  // This sample has no trailing newline and no marker, so the expected output adds a newline and
  // then appends the block at the end.
  writeText(t.file("wp-config-sample.php"), "<?php\ndefine( 'DB_PASSWORD', 'password_here' );");
  ASSERT_EQ(writeWPConfig(t.path, "wp_x", settingsWith(3306, "")), "");
  EXPECT_EQ(readText(t.file("wp-config.php")),
            std::string("<?php\ndefine( 'DB_PASSWORD', '' );\n") + kConfigBlock);
  // A folder with no sample yields the message and creates no wp-config.php.
  EXPECT_EQ(writeWPConfig(t.file("nowhere"), "wp_x", settingsWith(3306, "")),
            "wp-config-sample.php is missing from the WordPress download");
  EXPECT_FALSE(pathExists(t.file("nowhere/wp-config.php")));
  // A sample that isn't a regular file reads as missing, without waiting on it.
  TempDir f;
  // Opening a FIFO for reading blocks until a writer appears, so a reader that did not check the
  // file type first would hang here.
  ASSERT_EQ(mkfifo(f.file("wp-config-sample.php").c_str(), 0644), 0);
  EXPECT_EQ(writeWPConfig(f.path, "wp_x", settingsWith(3306, "")),
            "wp-config-sample.php is missing from the WordPress download");
}
