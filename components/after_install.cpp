#include "components/after_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "servers/worker_folders.h"
#include "servers/worker_user.h"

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
  // The file holds the key phpMyAdmin encrypts its login cookie with: only
  // PHP's account may read it (under root, through the worker's group).
  bool root = runningAsRoot();
  std::string err = writeFileAtomic(path, pmaConfigText(newToken(), a.S().MySQLPort, tmp), root ? 0640 : 0600, false);
  if (!err.empty() || !root) return err;
  uid_t uid = 0;
  gid_t gid = 0;
  if (!workerIds(apacheWorker(), uid, gid)) return "";
  int fd = openRegularNoFollow(path, O_RDONLY);
  if (fd < 0) return "open " + path + ": " + errnoText(errno);
  if (fchown(fd, uid_t(-1), gid) != 0) err = "chown " + path + ": " + errnoText(errno);
  close(fd);
  return err;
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
