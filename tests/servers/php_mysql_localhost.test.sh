#!/usr/bin/env bash
# PHP's "localhost" is the panel's MariaDB: mysqli and PDO given the host
# localhost (a Unix socket, as WordPress's and phpMyAdmin's defaults use)
# reach it through Apache's PHP module and Nginx's php-cgi pool on a root
# panel, and the same through a user's panel, whose PHP runs as that user.
source "$(dirname "$0")/../lib.sh"
wl_setup
export WAIT_SECS=$WL_MYSQL_START_SECS
cp "$ROOT/wendlor.json" "$T/settings.json"

# The server each API reached, by its port, or the error it met.
page() {
  cat > "$ROOT/htdocs/db.php" <<'PHP'
<?php
$out = [];
try {
  $out[] = 'mysqli ' . (new mysqli('localhost', 'root', ''))->query('SELECT @@port')->fetch_row()[0];
} catch (Throwable $e) {
  $out[] = 'mysqli: ' . $e->getMessage();
}
try {
  $out[] = 'pdo ' . (new PDO('mysql:host=localhost', 'root', ''))->query('SELECT @@port')->fetchColumn();
} catch (Throwable $e) {
  $out[] = 'pdo: ' . $e->getMessage();
}
echo implode(', ', $out), ' via ', PHP_SAPI;
PHP
}

start() {  # start ID "LOG TEXT"
  wl_mark_log
  wl_api POST "/api/module/$1/start" '{}' >/dev/null
  wl_wait_new_log "$2" || { fail "$1 starts: $(wl_new_log | grep -F "[$1]" | tail -3)"; exit 1; }
}

# expect_localhost WHO ID SETTING SAPI: the page through one web server reaches the panel's MariaDB both ways.
expect_localhost() {
  local port mp
  port=$(jq ".$3" "$ROOT/wendlor.json")
  mp=$(jq .mysqlPort "$ROOT/wendlor.json")
  start "$2" "is running: http://localhost:$port"
  expect_eq "$1: localhost through $2" "$(curl -s --max-time 20 "http://127.0.0.1:$port/db.php")" \
    "mysqli $mp, pdo $mp via $4"
}

# ---- A root panel (as CI runs), else the running user's ----
wl_start
page
start mysql "MySQL is running"
expect_localhost "root panel" apache apachePort apache2handler
expect_localhost "root panel" nginx nginxPort cgi-fcgi
wl_quit

# ---- A user's panel in a root folder of its own ----
if [ "$(id -u)" = 0 ]; then
  USER_NAME=$(bash "$(dirname "$0")/../../scripts/test-user.sh")
  # Whatever of the root panel's outlived it is ended with the rest.
  ROOT_PANEL=$ROOT
  trap 'for pid in $(pgrep -f -- "$ROOT_PANEL/"); do kill -9 "$pid" 2>/dev/null; done; wl_cleanup' EXIT
  ROOT=$T/u
  mkdir -p "$ROOT"
  jq ".apachePort = $(wl_free_port) | .nginxPort = $(wl_free_port) | .mysqlPort = $(wl_free_port)" \
    "$T/settings.json" > "$ROOT/wendlor.json"
  export WENDLOR_ROOT=$ROOT
  wl_start_as "$USER_NAME"
  page
  chown "$USER_NAME" "$ROOT/htdocs/db.php"
  start mysql "MySQL is running"
  expect_localhost "user's panel" apache apachePort apache2handler
  expect_localhost "user's panel" nginx nginxPort cgi-fcgi
  wl_quit
fi
