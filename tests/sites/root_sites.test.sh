#!/usr/bin/env bash
# Under a root panel the sites the panel makes belong to the worker account,
# so PHP writes into them through Apache and through Nginx's pools: a zip
# site, and a WordPress site's uploads (fixture archives on 127.0.0.1).
# wp-config.php holds the database password: no other account can read it,
# and PHP still loads it. A JavaScript project the worker owns installs
# (running its own scripts) and runs its dev server as the worker, with npm's
# cache in the worker's home. Root runs no project's code: a project of
# root's is refused with the chown that hands it over, while the worker has
# planted a node that npm would find for it, and so are a worker's project
# holding a node_modules/ of root's and one holding a package-lock.json of
# root's; none of their scripts runs.
source "$(dirname "$0")/../lib.sh"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
OTHER=wendlortest
id "$OTHER" >/dev/null 2>&1 || { echo "skipped: needs the $OTHER account"; exit 0; }
for p in /usr/sbin/apache2 /usr/sbin/nginx /usr/bin/php-cgi /usr/sbin/mariadbd; do
  [ -x "$p" ] || { echo "SKIP: $p is needed"; exit 0; }
done
command -v node >/dev/null && command -v npm >/dev/null || { echo "SKIP: node and npm are needed"; exit 0; }

wl_setup
AP=$(jq .apachePort "$ROOT/wendlor.json")
NP=$(jq .nginxPort "$ROOT/wendlor.json")
MP=$(jq .mysqlPort "$ROOT/wendlor.json")
H=$ROOT/htdocs

# ---- Fixtures: a zip site and a WordPress-shaped archive whose pages write files ----
W=$T/www
mkdir -p "$W"
/usr/bin/python3 - "$W" <<'PY'
import hashlib, os, sys, zipfile
www = sys.argv[1]
with zipfile.ZipFile(os.path.join(www, "site.zip"), "w") as z:
    z.writestr("site-main/index.php",
               "<?php file_put_contents(__DIR__ . '/by-' . $_GET['via'], posix_getpwuid(posix_geteuid())['name'])"
               " or exit('no write'); echo 'wrote';")
sample = """<?php
define( 'DB_NAME', 'database_name_here' );
define( 'DB_USER', 'username_here' );
define( 'DB_PASSWORD', 'password_here' );
define( 'DB_HOST', 'localhost' );
$table_prefix = 'wp_';

/* That's all, stop editing! Happy publishing. */
if ( ! defined( 'ABSPATH' ) ) { define( 'ABSPATH', __DIR__ . '/' ); }
require_once ABSPATH . 'wp-settings.php';
"""
# A 3 MB media upload into this month's folder, as WordPress makes it.
index = """<?php
require __DIR__ . '/wp-config.php';
$dir = __DIR__ . '/wp-content/uploads/2026/12';
if ( ! is_dir( $dir ) && ! @mkdir( $dir, 0755, true ) ) { exit( 'Unable to create directory' ); }
file_put_contents( "$dir/" . $_GET['via'] . '.jpg', str_repeat( 'x', 3 << 20 ) ) or exit( 'no write' );
echo DB_NAME, ' ', filesize( "$dir/" . $_GET['via'] . '.jpg' );
"""
with zipfile.ZipFile(os.path.join(www, "latest.zip"), "w") as z:
    z.writestr("wordpress/index.php", index)
    z.writestr("wordpress/wp-config-sample.php", sample)
    z.writestr("wordpress/wp-settings.php", "<?php\n")
    z.writestr("wordpress/wp-content/index.php", "<?php\n")
    z.writestr("wordpress/wp-admin/install.php", "<?php echo 'install';")
data = open(os.path.join(www, "latest.zip"), "rb").read()
open(os.path.join(www, "latest.zip.sha1"), "w").write(hashlib.sha1(data).hexdigest())
PY
WP=$(wl_free_port)
/usr/bin/python3 -m http.server "$WP" --bind 127.0.0.1 --directory "$W" >/dev/null 2>&1 &
WWW_PID=$!
trap 'wl_kill $WWW_PID; wl_cleanup' EXIT
wl_wait_for "curl -sf http://127.0.0.1:$WP/site.zip -o /dev/null" || { fail "fixture server up"; exit 1; }
export WENDLOR_WORDPRESS_URL=http://127.0.0.1:$WP

# ---- JavaScript projects: the worker's, root's, and the worker's with a node_modules/ or a lock file of root's ----
# Each records the account its install script, its build and its dev server
# ran as; the dev server also answers with it.
for p in workerapp rootapp wmods wlock; do
  mkdir -p "$H/$p"
  cat > "$H/$p/package.json" <<'JSON'
{"name": "p", "version": "1.0.0", "scripts": {
  "postinstall": "node -e \"require('fs').writeFileSync('installed-by', require('os').userInfo().username)\"",
  "build": "node -e \"require('fs').writeFileSync('built-by', require('os').userInfo().username)\"",
  "dev": "node server.js"}}
JSON
  cat > "$H/$p/server.js" <<'JS'
require('fs').writeFileSync('started-by', require('os').userInfo().username);
require('http').createServer((q, r) => r.end(require('os').userInfo().username))
  .listen(+process.env.PORT, process.env.HOST);
JS
done
chown -R www-data:www-data "$H/workerapp" "$H/wmods" "$H/wlock"
# As an `npm install` run by hand as root leaves them.
mkdir "$H/wmods/node_modules"
echo '{"name": "p", "lockfileVersion": 3, "requires": true, "packages": {}}' > "$H/wlock/package-lock.json"
# The worker's own site called node_modules: npm puts its .bin ahead of the
# system's for every project below htdocs/, so every script's `node` is this
# one, which notes whom it runs as.
mkdir -p "$H/node_modules/.bin"
cat > "$H/node_modules/.bin/node" <<SH
#!/bin/sh
id -u >> "$H/node_modules/ran-as"
exec $(command -v node) "\$@"
SH
chmod 755 "$H/node_modules/.bin/node"
chown -R www-data:www-data "$H/node_modules"

wl_start
new_site() {
  wl_run_job "$1"
  expect_eq "error of $1" "$(wl_job .error)" null
}
start() {  # start ID "LOG TEXT" SECONDS
  wl_api POST "/api/module/$1/start" '{}' >/dev/null
  WAIT_SECS=$3 wl_wait_log "$2" || fail "$1 starts"
}
start apache "Apache is running" 60
start nginx "Nginx is running" 60
start mysql "MySQL is running on 127.0.0.1:$MP" "$WL_MYSQL_START_SECS"
page() { curl -s --max-time 20 -H "Host: $2.localhost" "http://127.0.0.1:$1/?via=$3"; }

# ---- A zip site: PHP writes into it through Apache and Nginx ----
new_site "{\"kind\": \"zip\", \"name\": \"fromzip\", \"source\": \"http://127.0.0.1:$WP/site.zip\"}"
expect_eq "the zip site is the worker's" "$(stat -c '%U %a' "$H/fromzip")" "www-data 755"
# The site watcher may be restarting the servers for the new site: each answer is waited for.
WAIT_SECS=60 wl_wait_for "[ \"\$(page $AP fromzip apache)\" = wrote ]" || fail "PHP under Apache writes into the zip site: $(page "$AP" fromzip apache)"
WAIT_SECS=60 wl_wait_for "[ \"\$(page $NP fromzip nginx)\" = wrote ]" || fail "PHP under Nginx writes into the zip site: $(page "$NP" fromzip nginx)"
expect_eq "what each wrote" "$(cat "$H/fromzip/by-apache" "$H/fromzip/by-nginx" 2>&1)" "www-datawww-data"

# ---- WordPress: uploads through both servers; wp-config.php is private ----
new_site '{"kind": "wordpress", "name": "wp3"}'
WAIT_SECS=60 wl_wait_for "[ \"\$(page $AP wp3 apache)\" = 'wp_wp3 3145728' ]" || fail "a 3 MB upload through Apache: $(page "$AP" wp3 apache)"
WAIT_SECS=60 wl_wait_for "[ \"\$(page $NP wp3 nginx)\" = 'wp_wp3 3145728' ]" || fail "a 3 MB upload through Nginx: $(page "$NP" wp3 nginx)"
expect_eq "both uploads" "$(ls "$H/wp3/wp-content/uploads/2026/12")" "apache.jpg
nginx.jpg"
expect_eq "wp-config.php is the worker's alone" "$(stat -c '%U %a' "$H/wp3/wp-config.php")" "www-data 600"
expect_true "another account can't read wp-config.php" "! runuser -u $OTHER -- cat '$H/wp3/wp-config.php'"

# ---- npm install and the dev server of the worker's project run as the worker ----
wl_mark_log
wl_call POST /api/sites '{"Action": "npm-install", "Name": "workerapp"}'
expect_eq "npm install starts" "$BODY" '{"ok":true}'
WAIT_SECS=120 wl_wait_new_log "workerapp: packages installed." || fail "workerapp's packages installed: $(wl_new_log | tail -3)"
expect_eq "its install script ran as the worker" "$(stat -c %U "$H/workerapp/installed-by") $(cat "$H/workerapp/installed-by")" \
  "www-data www-data"
expect_eq "npm's cache is in the worker's home" "$(stat -c '%U %a' "$ROOT/tmp/home" "$ROOT/tmp/home/.npm" | sort -u)" \
  "www-data 700
www-data 755"
expect_true "nothing in root's home" "[ ! -e '$HOME/.npm' ]"

dev_port() { wl_api GET /api/sites | jq -r --arg n "$1" '.[] | select(.name == $n) | .dev.port'; }
wl_mark_log
wl_call POST /api/sites '{"Action": "dev-start", "Name": "workerapp"}'
expect_eq "workerapp's dev server starts" "$BODY" '{"ok":true}'
WAIT_SECS=120 wl_wait_new_log "workerapp is running: " || fail "workerapp's dev server runs: $(wl_new_log | tail -3)"
expect_eq "the worker's project serves as the worker" "$(curl -s --max-time 10 "http://127.0.0.1:$(dev_port workerapp)/")" www-data
expect_eq "its log is the panel's" "$(stat -c %U "$ROOT/logs/dev-workerapp.log")" root
APP_PORT=$(dev_port workerapp)
wl_mark_log
wl_call POST /api/sites '{"Action": "dev-stop", "Name": "workerapp"}'
WAIT_SECS=20 wl_wait_new_log "workerapp: dev server stopped." || fail "workerapp's dev server stops"
expect_true "its port is closed" "! curl -s -m 2 http://127.0.0.1:$APP_PORT/"

# ---- Root runs no project's code: each action is refused with the hand-over ----
refusal() {
  case $1 in
    rootapp) echo "Wendlor Panel runs as root and runs no site's tools as root, but $H/rootapp belongs to root. Hand the site to the web servers' account with: chown -R www-data:www-data $H/rootapp" ;;
    wmods) echo "$H/wmods/node_modules can't be changed by www-data, the account this site's tools run as. Hand the whole site to it with: chown -R www-data:www-data $H/wmods" ;;
    wlock) echo "$H/wlock/package-lock.json can't be changed by www-data, the account this site's tools run as. Hand the whole site to it with: chown -R www-data:www-data $H/wlock" ;;
  esac
}
wl_mark_log
for p in rootapp wmods wlock; do
  for action in dev-start build; do
    wl_call POST /api/sites "{\"Action\": \"$action\", \"Name\": \"$p\"}"
    expect_eq "$action of $p is refused" "$STATUS $(jq -r .error <<<"$BODY")" "400 $(refusal $p)"
  done
  # npm install answers at once and reports in the activity log.
  wl_call POST /api/sites "{\"Action\": \"npm-install\", \"Name\": \"$p\"}"
  expect_eq "npm install of $p answers" "$BODY" '{"ok":true}'
  WAIT_SECS=20 wl_wait_new_log "[node] error   $p: $(refusal $p)" || fail "npm install of $p is refused: $(wl_new_log | tail -3)"
done
expect_eq "none of their scripts ran" "$(ls "$H/rootapp" "$H/wmods" "$H/wlock" | grep -c -e '-by$')" 0
expect_eq "the planted node ran, for the worker's project alone" "$(sort -u "$H/node_modules/ran-as")" "$(id -u www-data)"

wl_quit
