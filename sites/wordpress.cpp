// WordPress's configuration for a new site: its own sample filled with the
// panel's database connection and fresh salts, plus a block that lets one
// installation answer under every local address and behind a share link.
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "sites/newsite.h"
#include "sites/sites.h"

const char* const kSaltAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#%^&*()-_[]{}<>~+=,.;:/?|";

namespace {

const char* const kPanelBlock =
    "\n"
    "/* Added by Wendlor Panel: works on any local address and on shared links. */\n"
    "define( 'WP_ENVIRONMENT_TYPE', 'local' );\n"
    "if ( ( $_SERVER['HTTP_X_FORWARDED_PROTO'] ?? '' ) === 'https' ) { $_SERVER['HTTPS'] = 'on'; }\n"
    "if ( ! empty( $_SERVER['HTTP_HOST'] ) ) {\n"
    "\t$wl_scheme = ( ! empty( $_SERVER['HTTPS'] ) && $_SERVER['HTTPS'] !== 'off' ) ? 'https' : 'http';\n"
    "\tdefine( 'WP_HOME', $wl_scheme . '://' . $_SERVER['HTTP_HOST'] );\n"
    "\tdefine( 'WP_SITEURL', WP_HOME );\n"
    "}\n";

void replaceFirst(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Random bytes from the system; it blocks only before the system has gathered entropy.
void fillRandom(unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      abort();  // no random source: a predictable secret must never be written
    }
    buf += got;
    n -= size_t(got);
  }
}

}  // namespace

std::string phpQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string randomString(size_t n) {
  const size_t size = std::char_traits<char>::length(kSaltAlphabet);  // 89
  // Bytes at or above the largest multiple of the alphabet's size are drawn
  // again, so that every character is equally likely.
  const unsigned limit = unsigned(256 / size * size);
  std::string out;
  unsigned char buf[64];
  while (out.size() < n) {
    fillRandom(buf, sizeof buf);
    for (unsigned char b : buf)
      if (b < limit && out.size() < n) out += kSaltAlphabet[b % size];
  }
  return out;
}

std::string writeWPConfig(const std::string& dir, const std::string& db, const Settings& s) {
  std::string text;
  if (!readProjectFile(dir, "wp-config-sample.php", text))
    return "wp-config-sample.php is missing from the WordPress download";
  replaceFirst(text, "database_name_here", db);
  replaceFirst(text, "username_here", "root");
  replaceFirst(text, "'password_here'", phpQuote(s.MySQLRootPass));
  replaceFirst(text, "'localhost'", phpQuote("127.0.0.1:" + std::to_string(s.MySQLPort)));
  const std::string salt = "'put your unique phrase here'";
  for (size_t at; (at = text.find(salt)) != std::string::npos;)
    text.replace(at, salt.size(), phpQuote(randomString(64)));
  const std::string marker = "/* That's all, stop editing!";
  size_t at = text.find(marker);
  if (at != std::string::npos) text.insert(at, std::string(kPanelBlock + 1) + "\n");
  else text += kPanelBlock;
  // It holds the database password: readable by the site's owner alone, the
  // account PHP runs as (under root the hand-over gives it to that account).
  return writeFileAtomic(joinPath(dir, "wp-config.php"), text, 0600, false);
}

