// Keeps the MySQL port in a phpMyAdmin configuration the panel wrote in step
// with the mysqlPort setting.
#pragma once
#include <string>

struct App;

// The text with every server port line of the configuration set to `port`.
std::string setPMAPort(const std::string& config, long long port);
// Rewrites <root>/phpmyadmin/config.inc.php when the panel made it and its port differs.
void syncPMAPort(App& a);
