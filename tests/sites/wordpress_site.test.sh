#!/usr/bin/env bash
# A WordPress site through the new-site endpoint: a fixture archive shaped
# like WordPress's own, served from 127.0.0.1, unpacked into the site, its
# database made in the panel's real MariaDB and wp-config.php written for it;
# the cached archive when the download fails, and the clean-up when it can't.
source "$(dirname "$0")/../lib.sh"
[ -x /usr/sbin/mariadbd ] || { echo "SKIP: MariaDB is needed"; exit 0; }

wl_setup
export WAIT_SECS=60
AP=$(jq .apachePort "$ROOT/wendlor.json")
MP=$(jq .mysqlPort "$ROOT/wendlor.json")
H=$ROOT/htdocs

WWW=$T/www
mkdir -p "$WWW"
/usr/bin/python3 - "$WWW" <<'PY'
import sys, zipfile, os
sample = """<?php
define( 'DB_NAME', 'database_name_here' );
define( 'DB_USER', 'username_here' );
define( 'DB_PASSWORD', 'password_here' );
define( 'DB_HOST', 'localhost' );
define( 'AUTH_KEY',         'put your unique phrase here' );
define( 'NONCE_SALT',       'put your unique phrase here' );
$table_prefix = 'wp_';

/* That's all, stop editing! Happy publishing. */
require_once ABSPATH . 'wp-settings.php';
"""
with zipfile.ZipFile(os.path.join(sys.argv[1], "latest.zip"), "w") as z:
    z.writestr("wordpress/", "")
    z.writestr("wordpress/index.php", "<?php require __DIR__ . '/wp-blog-header.php';")
    z.writestr("wordpress/wp-config-sample.php", sample)
    z.writestr("wordpress/wp-admin/install.php", "<?php echo 'install';")
# The real site publishes the archive's SHA-1 beside it.
import hashlib
data = open(os.path.join(sys.argv[1], "latest.zip"), "rb").read()
open(os.path.join(sys.argv[1], "latest.zip.sha1"), "w").write(hashlib.sha1(data).hexdigest())
PY
WP=$(wl_free_port)
/usr/bin/python3 -m http.server "$WP" --bind 127.0.0.1 --directory "$WWW" >/dev/null 2>&1 &
WWW_PID=$!
trap 'wl_kill $WWW_PID; wl_cleanup' EXIT
wl_wait_for "curl -sf http://127.0.0.1:$WP/latest.zip -o /dev/null" || fail "fixture server"
export WENDLOR_WORDPRESS_URL=http://127.0.0.1:$WP

wl_start

# ---- Without a running MySQL nothing is touched ----
wl_run_job '{"kind": "wordpress", "name": "early"}'
ERR=$(wl_job .error)
expect_contains "needs MySQL" "$ERR" "WordPress needs MySQL: "
expect_true "no folder" "[ ! -e '$H/early' ]"
expect_true "nothing downloaded" "[ ! -e '$ROOT/downloads/wordpress-latest.zip' ]"
if [[ "$ERR" == *"aren't available in this build"* ]]; then
  echo "SKIP: the WordPress database and configuration: the MariaDB tools here are still placeholders ($ERR)"
  wl_quit
  exit 0
fi

wl_api POST /api/module/mysql/start "{}" >/dev/null
WAIT_SECS=$WL_MYSQL_START_SECS wl_wait_log "MySQL is running on 127.0.0.1:$MP" || { fail "MySQL didn't start"; exit 1; }

# ---- The site, its database and its configuration ----
wl_run_job '{"kind": "wordpress", "name": "My-Blog"}'
expect_eq "done" "$(wl_job .done)" "http://my-blog.localhost:$AP/wp-admin/install.php"
expect_eq "stages" "$(wl_api GET '/api/newsite?since=0' | jq -r '.lines[]' | grep '^▸')" "▸ Downloading WordPress…
▸ Unpacking…
▸ Creating the database wp_my_blog…"
expect_eq "unpacked without the top folder" "$(cd "$H/My-Blog" && find . -type f | sort | tr '\n' ' ')" \
  "./index.php ./wp-admin/install.php ./wp-config-sample.php ./wp-config.php "
DBS=$(mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$MP" -u root -N -e 'SHOW DATABASES')
expect_contains "database made" "$DBS" "wp_my_blog"
CONF=$(cat "$H/My-Blog/wp-config.php")
expect_contains "db name" "$CONF" "define( 'DB_NAME', 'wp_my_blog' );"
expect_contains "db host" "$CONF" "define( 'DB_HOST', '127.0.0.1:$MP' );"
expect_contains "db password" "$CONF" "define( 'DB_PASSWORD', '' );"
expect_not_contains "salts filled" "$CONF" "put your unique phrase here"
expect_contains "panel block" "$CONF" "define( 'WP_HOME', \$wl_scheme . '://' . \$_SERVER['HTTP_HOST'] );"
expect_true "config is valid PHP" "php -l '$H/My-Blog/wp-config.php'"
expect_eq "config readable by its owner alone (it holds the password)" "$(stat -c %a "$H/My-Blog/wp-config.php")" 600
expect_eq "meta" "$(jq -c '."My-Blog" | del(.created)' "$ROOT/config/sites.json")" '{"db":"wp_my_blog","kind":"wordpress"}'
expect_true "archive kept" "[ -f '$ROOT/downloads/wordpress-latest.zip' ]"

# ---- A damaged download is refused; the kept archive serves when the site fails ----
echo 0000000000000000000000000000000000000000 > "$WWW/latest.zip.sha1"
rm "$ROOT/downloads/wordpress-latest.zip"
wl_run_job '{"kind": "wordpress", "name": "damaged"}'
expect_contains "checksum checked" "$(wl_job .error)" "download failed (the download is damaged (checksum doesn't match))"
expect_true "no damaged folder" "[ ! -e '$H/damaged' ] && [ ! -e '$ROOT/downloads/wordpress-latest.zip' ]"
/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.sha1(open(sys.argv[1],"rb").read()).hexdigest())' \
  "$WWW/latest.zip" > "$WWW/latest.zip.sha1"
wl_run_job '{"kind": "wordpress", "name": "again"}'
expect_true "downloaded again" "[ -f '$ROOT/downloads/wordpress-latest.zip' ]"

# ---- The download fails: the kept archive serves, else the job fails cleanly ----
wl_kill "$WWW_PID"
wait "$WWW_PID" 2>/dev/null
wl_run_job '{"kind": "wordpress", "name": "second"}'
expect_eq "cached archive" "$(wl_job .done)" "http://second.localhost:$AP/wp-admin/install.php"
expect_true "second unpacked" "[ -f '$H/second/wp-config.php' ]"

rm "$ROOT/downloads/wordpress-latest.zip"
wl_run_job '{"kind": "wordpress", "name": "third"}'
expect_contains "download failure" "$(wl_job .error)" "download failed ("
expect_contains "download hint" "$(wl_job .error)" "). You can put wordpress-latest.zip in the downloads folder and try again"
expect_true "no third folder" "[ ! -e '$H/third' ]"

wl_quit
