// The little setup a downloaded component needs before the panel can use it:
// phpMyAdmin's configuration pointing at the panel's MariaDB, and the
// `composer` command beside composer.phar.
#pragma once
#include <functional>
#include <string>

struct App;

// A text as a PHP single-quoted string's contents (\ and ' escaped).
std::string phpSingleQuoted(const std::string& s);
// phpMyAdmin's configuration as the panel writes it.
std::string pmaConfigText(const std::string& secret, long long port, const std::string& tempDir);
// Creates phpmyadmin/config.inc.php unless one exists; "" or the write error.
std::string afterPMA(App& a);
// Writes the tools/composer wrapper; "" or the write error.
std::string afterComposer(App& a);
// The hook of a component ID, or none.
std::function<std::string(App&)> afterHook(const std::string& id);
