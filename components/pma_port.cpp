/*
 * Replaces the port value in phpMyAdmin's config.inc.php with MySQLPort from a.S(), and writes the
 * file back only when the text actually changes.
 */
#include "components/pma_port.h"

#include <re2/re2.h>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"

std::string setPMAPort(const std::string& config, long long port) {
  static const RE2 portLine(R"((\$cfg\['Servers'\]\[\$i\]\['port'\] = ')\d*(';))");
  std::string out = config;
  // Groups 1 and 2 keep the text around the digits, so for port 3307 "= '';" becomes "= '3307';".
  RE2::GlobalReplace(&out, portLine, "\\1" + std::to_string(port) + "\\2");
  return out;
}

void syncPMAPort(App& a) {
  std::string path = a.path("phpmyadmin/config.inc.php");
  std::string text;
  // A configuration the user wrote is theirs: only the panel's own is adjusted.
  if (!readFile(path, text) || !contains(text, "Created by Wendlor Panel")) return;
  std::string updated = setPMAPort(text, a.S().MySQLPort);
  if (updated != text) writeFileAtomic(path, updated, 0644, false);
}
