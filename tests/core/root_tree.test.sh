#!/usr/bin/env bash
# A root panel on a tree an earlier version left, with tmp/ open to every
# account. Before the start another account planted links, FIFOs, files and
# folders at every fixed name the panel and the servers used there. The panel
# then starts every server it can run as root, makes a zip site, downloads the
# tunnel client, shows a stopped dev project and installs phpMyAdmin (all from
# fixtures on 127.0.0.1). Afterwards root's files behind the links are as they
# were, nothing in the tree is open to every account or belongs to a third
# account, the database servers run as the worker account, the other account
# logged in as MariaDB's root can't make it write into root's folders, and it
# finds the run token in no file and can read no caught message.
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/../sharing/tunnel_fixture.sh"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
OTHER=wendlortest
id "$OTHER" >/dev/null 2>&1 || { echo "skipped: needs the $OTHER account"; exit 0; }
wl_setup '"mailCatcher": true'
export WAIT_SECS=$WL_MYSQL_START_SECS
as_other() { runuser -u "$OTHER" -- "$@"; }
AP=$(jq .apachePort "$ROOT/wendlor.json")
NP=$(jq .nginxPort "$ROOT/wendlor.json")
MP=$(jq .mysqlPort "$ROOT/wendlor.json")
SMTP=$(jq .smtpPort "$ROOT/wendlor.json")

# ---- Root's files outside the tree, which nothing may touch ----
VAULT=$T/vault
mkdir -p "$VAULT/dir"
echo 'root secret' > "$VAULT/secret"
echo '<h1>root page</h1>' > "$VAULT/dir/index.html"
chmod 700 "$VAULT" "$VAULT/dir"
chmod 600 "$VAULT/secret"
vault_state() { (cd "$VAULT" && find . -printf '%p %u:%g %m %s\n' && find . -type f -exec md5sum {} +) | sort; }
VAULT_BEFORE=$(vault_state)

# ---- The tree as an earlier version left it ----
mkdir -p "$ROOT"/{tmp,logs,config,data,htdocs,backups}
chmod 1777 "$ROOT/tmp"
chmod 700 "$ROOT/backups"
echo '# mine' > "$ROOT/config/httpd-custom.conf"
# A JavaScript project with a dev script: served the stopped-project page while its dev server is off.
mkdir -p "$ROOT/htdocs/app" "$ROOT/htdocs/blog"
echo '{"name": "app", "scripts": {"dev": "node server.js"}}' > "$ROOT/htdocs/app/package.json"
echo 'blog says hi' > "$ROOT/htdocs/blog/index.html"

# ---- What the other account put at every fixed name first ----
mkdir -p "$T/evil/site-main"
echo '<h1>planted</h1>' > "$T/evil/site-main/index.html"
(cd "$T/evil" && /usr/bin/python3 -m zipfile -c "$T/evil.zip" site-main)
chmod 644 "$T/evil.zip"
as_other sh -c '
  cd "$1/tmp" || exit 1
  V=$2
  mkdir nginx
  for d in logs temp body proxy fastcgi uwsgi scgi; do ln -s "$V/dir" "nginx/$d"; done
  chmod 777 nginx
  for d in devstopped phpmyadmin php; do ln -s "$V/dir" "$d"; done
  mkdir mysql && chmod 777 mysql
  ln -s "$V/secret" mysql/mysqld.pid
  ln -s "$V/secret" mysql.sock
  mkfifo mysqld.pid
  for f in hosts.new ssl_scache newsite.zip; do ln -s "$V/secret" "$f"; done
  cp "$3" newsite.zip.part && chmod 666 newsite.zip.part
  mkfifo frpc-download
  echo stolen > sess_planted
' _ "$ROOT" "$VAULT" "$T/evil.zip"
expect_true "the other account's plants are in place" "[ -L '$ROOT/tmp/nginx/body' ] && [ -p '$ROOT/tmp/frpc-download' ]"

# ---- Fixtures: the tunnel service over HTTPS, downloads over HTTP ----
# The stand-in tunnel client says it connected and waits.
mkdir -p "$T/pkg/frpc_linux"
printf '#!/bin/sh\necho "2026-01-02 10:00:00.000 [I] [client/proxy.go:1] [abc] [blog] start proxy success"\nwhile :; do sleep 1; done\n' \
  > "$T/pkg/frpc_linux/frpc"
tunnel_fixture_start
W=$T/www
mkdir -p "$W/good/site-main" "$W/files/phpMyAdmin/5.2.2" "$W/home_page" "$T/pma/phpMyAdmin-5.2.2-all-languages"
echo '<h1>from the zip</h1>' > "$W/good/site-main/index.html"
(cd "$W/good" && /usr/bin/python3 -m zipfile -c "$W/site.zip" site-main)
P=$T/pma/phpMyAdmin-5.2.2-all-languages
mkdir -p "$P/libraries/classes"
echo '<?php echo "pma";' > "$P/index.php"
echo "<?php final class Version { public const VERSION = '5.2.2'; }" > "$P/libraries/classes/Version.php"
Z=$W/files/phpMyAdmin/5.2.2/phpMyAdmin-5.2.2-all-languages.zip
(cd "$T/pma" && /usr/bin/python3 -m zipfile -c "$Z" phpMyAdmin-5.2.2-all-languages)
(cd "$(dirname "$Z")" && sha256sum "$(basename "$Z")" > "$(basename "$Z").sha256")
printf '{"version": "5.2.2"}' > "$W/home_page/version.json"
WP=$(wl_free_port)
/usr/bin/python3 -m http.server "$WP" --bind 127.0.0.1 --directory "$W" >/dev/null 2>&1 &
WWW_PID=$!

trap 'wl_kill $WWW_PID $SVC_PID; wl_cleanup' EXIT
wl_wait_for "curl -sf http://127.0.0.1:$WP/site.zip -o /dev/null" || { fail "download fixture up"; exit 1; }
FX=http://127.0.0.1:$WP
export WENDLOR_SOURCES_URL=$FX/no-manifest.json WENDLOR_PHPMYADMIN_URL=$FX WENDLOR_PHPMYADMIN_FILES_URL=$FX/files \
  WENDLOR_DEBUG=1

# ---- The start clears tmp/ ----
wl_start
expect_eq "tmp/ is root's alone again" "$(stat -c '%U %a' "$ROOT/tmp")" "root 755"
expect_eq "nothing the other account put in tmp/ is left" "$(find "$ROOT/tmp" -user "$OTHER")" ""
expect_eq "no link is left in tmp/" "$(find "$ROOT/tmp" -type l)" ""

# ---- Every server that runs as root's panel ----
start() {  # start ID "LOG TEXT"
  wl_mark_log
  wl_api POST "/api/module/$1/start" '{}' >/dev/null
  wl_wait_new_log "$2" || fail "$1 starts: $(wl_new_log | grep -F "[$1]" | tail -3)"
}
start apache "Apache is running"
start nginx "Nginx is running"
start mysql "MySQL is running"
start redis "Redis is running"
expect_eq "MariaDB runs as the worker account" \
  "$(ps -o user= -p "$(pgrep -f -- "--defaults-file=$ROOT/config/my.ini" | head -1)")" www-data
expect_eq "Redis runs as the worker account" "$(ps -o user= -p "$(pgrep -f -- "$ROOT/config/redis.conf")")" www-data
expect_contains "Nginx serves its sites" "$(curl -s --max-time 5 -H 'Host: blog.localhost' "http://127.0.0.1:$NP/")" \
  "blog says hi"

# ---- A zip site: the fixture's files, never the planted archive's ----
wl_call POST /api/newsite "{\"kind\": \"zip\", \"name\": \"fromzip\", \"source\": \"$FX/site.zip\"}"
expect_eq "zip site begins" "$BODY" '{"ok":true}'
wl_wait_for '[ "$(wl_api GET /api/newsite | jq -r .busy)" = false ]' || fail "zip site job ends"
expect_eq "zip site's page" "$(cat "$ROOT/htdocs/fromzip/index.html" 2>&1)" "<h1>from the zip</h1>"

# ---- The stopped-project page: the panel's, never the planted folder's ----
expect_contains "stopped project's page" "$(curl -s --max-time 5 -H 'Host: app.localhost' "http://127.0.0.1:$AP/")" \
  "Run dev"
expect_eq "its folder is root's" "$(stat -c '%U %F' "$ROOT/tmp/devstopped")" "root directory"

# ---- phpMyAdmin and its temporary folder ----
wl_call POST /api/install/phpmyadmin
expect_eq "phpMyAdmin install begins" "$BODY" '{"ok":true}'
wl_wait_log "phpMyAdmin 5.2.2 is installed." || fail "phpMyAdmin installed"
expect_eq "phpMyAdmin's temporary folder is the worker's" "$(stat -c '%U %a %F' "$ROOT/tmp/phpmyadmin")" \
  "www-data 700 directory"

# ---- The tunnel client: the fixture's program ----
wl_mark_log
wl_call POST /api/share '{"Action":"start","Name":"blog"}'
wl_wait_new_log "Tunnel client installed." || fail "tunnel client installed: $(wl_new_log | grep -F '[sites]' | tail -2)"
expect_true "the program is the fixture's" "cmp -s '$ROOT/tools/frpc' '$T/pkg/frpc_linux/frpc'"
wl_call POST /api/share '{"Action":"stop","Name":"blog"}'

# ---- A caught message ----
printf 'From: a@example.test\r\nTo: b@example.test\r\nSubject: reset link\r\n\r\nhttp://x/reset?k=1\r\n' > "$T/msg"
curl -s --max-time 10 "smtp://127.0.0.1:$SMTP" --mail-from a@example.test --mail-rcpt b@example.test \
  -T "$T/msg" || fail "message sent"
wl_wait_for "ls '$ROOT'/mail/*.eml" || fail "message caught"

# ---- The other account, logged in as MariaDB's root, aims its files at root's folders ----
# A file of root's in each folder, which the server is told to write into, and a new name beside it.
FOLDERS="config logs tmp htdocs backups data ."
for d in $FOLDERS; do echo "root's own" > "$ROOT/$d/canary"; done
SQL="SELECT 'wl-probe';"
for d in $FOLDERS; do
  for f in canary wl-new.log; do
    SQL+="SET GLOBAL general_log_file='$ROOT/$d/$f'; SET GLOBAL general_log=ON; SELECT 'logged';"
  done
  SQL+="SELECT 'x' INTO OUTFILE '$ROOT/$d/wl-out';"
done
SQL+="SET GLOBAL general_log_file='$ROOT/config/httpd-custom.conf'; SELECT 'Include /tmp/evil';
SET GLOBAL general_log=OFF;"
OUT=$(runuser -u "$OTHER" -- env MYSQL_PWD= mariadb --no-defaults --force --protocol=TCP -h 127.0.0.1 -P "$MP" \
  -u root -N -B <<< "$SQL" 2>&1)
expect_contains "the other account is MariaDB's root" "$OUT" "wl-probe"
for d in $FOLDERS; do
  expect_eq "$d/: nothing new" "$(ls "$ROOT/$d" | grep -E '^wl-(new|out)')" ""
  expect_eq "$d/: root's file unchanged" "$(cat "$ROOT/$d/canary")" "root's own"
done
expect_eq "root's own settings unchanged" "$(cat "$ROOT/config/httpd-custom.conf")" "# mine"

# ---- What the other account can read ----
expect_eq "panel.log is the panel's alone" "$(stat -c %a "$ROOT/logs/panel.log")" 600
expect_eq "the token is in no file it can read" "$(as_other grep -rlF -- "$TOKEN" "$ROOT" "$HOME" 2>/dev/null)" ""
for m in "$ROOT"/mail/*.eml; do
  expect_true "it can't read a caught message" "! as_other cat '$m'"
done

# ---- The tree afterwards ----
expect_eq "root's files behind the links are as they were" "$(vault_state)" "$VAULT_BEFORE"
expect_eq "nothing is open to every account" \
  "$(find "$ROOT" \( -type f -o -type d \) -perm -0002)" ""
expect_eq "every folder is root's or the worker's" "$(find "$ROOT" -type d ! -user root ! -user www-data)" ""
expect_eq "nothing belongs to a third account" "$(find "$ROOT" ! -user root ! -user www-data)" ""
expect_eq "the worker's own folders" \
  "$(stat -c '%n %U %a' "$ROOT/tmp/php" "$ROOT/tmp/mysql" "$ROOT/data/redis" | sed "s|$ROOT/||")" \
  "tmp/php www-data 700
tmp/mysql www-data 755
data/redis www-data 700"
wl_quit

