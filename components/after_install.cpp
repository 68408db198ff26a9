#include "components/after_install.h"

#include <sys/stat.h>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "servers/worker_folders.h"

std::string phpSingleQuoted(const std::string& s) {
  return replaceAll(replaceAll(s, "\\", "\\\\"), "'", "\\'");
}

std::string pmaConfigText(const std::string& secret, long long port, const std::string& tempDir) {
  TextLines t;
  t << "<?php"
    << "// Created by Wendlor Panel. phpMyAdmin connects to the local MariaDB server."
    << "declare(strict_types=1);"
    << ""
    << "$cfg['blowfish_secret'] = '" + secret + "';"
    << ""
    << "$i = 1;"
    << "$cfg['Servers'][$i]['auth_type'] = 'cookie';"
    << "$cfg['Servers'][$i]['host'] = '127.0.0.1';"
    << "$cfg['Servers'][$i]['port'] = '" + std::to_string(port) + "';"
    << "$cfg['Servers'][$i]['compress'] = false;"
    << "// Allows \"root\" with no password, the default for a new local install."
    << "// Set a root password, then change this to false."
    << "$cfg['Servers'][$i]['AllowNoPassword'] = true;"
    << ""
    << "$cfg['UploadDir'] = '';"
    << "$cfg['SaveDir'] = '';"
    // The root folder's path may hold a quote or a backslash.
    << "$cfg['TempDir'] = '" + phpSingleQuoted(tempDir) + "';"
    << "$cfg['ShowPhpInfo'] = true;";
  return t.text;
}

std::string afterPMA(App& a) {
  const std::string path = a.path("phpmyadmin/config.inc.php");
  struct stat st;
  // Kept over updates and the user's from then on: never regenerated.
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return "";
  // phpMyAdmin writes there as PHP's account: under root, a folder of that account's.
  const std::string tmp = a.path("tmp/phpmyadmin");
  if (std::string err = prepareWorkerFolder(a, "phpmyadmin", 0700); !err.empty()) return err;
  return writeFileAtomic(path, pmaConfigText(newToken(), a.S().MySQLPort, tmp), 0644, false);
}

std::string afterComposer(App& a) {
  return writeFileAtomic(a.path("tools/composer"), "#!/bin/sh\nexec php \"$(dirname \"$0\")/composer.phar\" \"$@\"\n", 0755,
                         true);
}

std::function<std::string(App&)> afterHook(const std::string& id) {
  if (id == "phpmyadmin") return afterPMA;
  if (id == "composer") return afterComposer;
  return nullptr;
}
