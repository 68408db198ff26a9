// Where the server programs and their files are on this computer: Homebrew's
// layout when a Homebrew prefix exists, else the Debian layout.
#pragma once
#include <string>
#include <vector>

struct Layout {
  std::string Manager;  // "brew", "apt" or ""
  std::string Prefix;
  std::string ApacheExe, ApacheModDir, MimeTypes;
  std::string PHPExe, PHPModule, PHPIniDir;
  std::vector<std::string> PHPIniSrc;  // two templates for a first php.ini
  std::string MariaD, MariaInstall, MariaAdmin, MariaBase, Socket, MariaClient, MariaDump;
  std::string NginxExe, NginxMime, PHPCGI;
};

// Homebrew's prefix on Linux where its brew exists, else "".
std::string brewPrefix();
// The newest match (natural version order) of the first pattern that matches.
std::string newestGlob(const std::vector<std::string>& patterns);
// The folder of the php.ini the panel owns for the root folder `root`.
std::string phpIniDirOf(const std::string& root);
// The layout for the root folder `root`.
Layout computeLayout(const std::string& root);
// The child environment built from `own` (the panel's environment).
std::vector<std::string> buildPanelEnv(const std::vector<std::string>& own, const std::string& root,
                                       const std::string& prefix, bool debian);
// Under a root panel, what runs as another account (the servers' workers,
// the PHP pools, a site's tools) is given only these names of the child
// environment: the path, PHPRC, the locale and the time zone. The rest of
// what root was started with (tokens, credentials, proxy settings that may
// carry them, configuration paths) would be readable by every local
// account, since any of them can act as the worker. Callers add what their
// program needs after it.
bool passesToOtherAccount(const std::string& name);
// The entries of `env` whose names pass.
std::vector<std::string> otherAccountEnv(const std::vector<std::string>& env);
// Redis and PostgreSQL programs, which are not part of Layout.
std::string redisServerExe();
std::string redisCliExe();
std::string pgBinDir();  // the newest PostgreSQL bin folder, "" when none
