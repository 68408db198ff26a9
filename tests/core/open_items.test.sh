#!/bin/bash
# Every open item reaches the desktop opener with the exact target, and every
# refusal names why. Recording stand-ins for xdg-open, the terminal and an
# editor sit first on PATH and note what they were asked to open.
source "$(dirname "$0")/../lib.sh"

wl_setup
BIN=$T/bin
OPENED=$T/opened
mkdir -p "$BIN"
touch "$OPENED"
for prog in xdg-open myeditor; do
  cat > "$BIN/$prog" <<SH
#!/bin/sh
printf '%s %s\n' "$prog" "\$*" >> "$OPENED"
SH
done
cat > "$BIN/x-terminal-emulator" <<SH
#!/bin/sh
printf 'terminal in %s\n' "\$(pwd)" >> "$OPENED"
SH
chmod 755 "$BIN"/*
export PATH="$BIN:$PATH"

wl_start
APACHE_PORT=$(jq -r .apachePort "$ROOT/wendlor.json")
NGINX_PORT=$(jq -r .nginxPort "$ROOT/wendlor.json")

# expect_open ITEM WANT: the item is accepted and the opener got exactly WANT.
expect_open() {
  local before out
  before=$(wc -l < "$OPENED")
  wl_call POST /api/open "$(jq -nc --arg w "$1" '{what: $w}')"
  expect_eq "open $1" "$STATUS $BODY" '200 {"ok":true}'
  if wl_wait_for "[ \$(wc -l < '$OPENED') -gt $before ]"; then
    expect_eq "opener for $1" "$(tail -n 1 "$OPENED")" "$2"
  else
    fail "nothing opened for $1"
  fi
}

# expect_refused ITEM TEXT: status 400 with exactly TEXT, and nothing opened.
expect_refused() {
  local before out
  before=$(wc -l < "$OPENED")
  wl_call POST /api/open "$(jq -nc --arg w "$1" '{what: $w}')"
  expect_eq "refuse $1" "$STATUS $(jq -r .error <<< "$BODY")" "400 $2"
  expect_eq "nothing opened for $1" "$(wc -l < "$OPENED")" "$before"
}

# A process whose command line names a module's marker path: the panel takes
# the module for running.
stand_in() {
  perl -e 'sleep 300' "$1" >/dev/null 2>&1 &
  echo $!
}

# Folders, made when missing.
for f in root:"" htdocs:/htdocs logs:/logs config:/config downloads:/downloads data:/data backups:/backups mail:/mail; do
  expect_open "folder:${f%%:*}" "xdg-open $ROOT${f#*:}"
done
expect_true "folder:mail is created" "[ -d '$ROOT/mail' ]"

# Sites.
mkdir -p "$ROOT/htdocs/blog"
expect_open "site:blog" "xdg-open $ROOT/htdocs/blog"
expect_refused "site:" "invalid site name"
expect_refused "site:wendlor" "invalid site name"
expect_refused "site:../logs" "invalid site name"
expect_refused "site:nope" 'site "nope" not found'

# Files: in the default text editor while the editor setting is its default.
FILES="config:httpd=config/httpd.conf config:httpd-custom=config/httpd-custom.conf config:php=config/php.ini
  config:my=config/my.ini config:my-custom=config/my-custom.ini config:pma=phpmyadmin/config.inc.php
  config:wendlor=wendlor.json config:nginx=config/nginx.conf config:nginx-custom=config/nginx-custom.conf
  config:redis=config/redis.conf log:redis=logs/redis.log log:postgres=logs/postgres_console.log
  log:nginx-error=logs/nginx_error.log log:nginx-access=logs/nginx_access.log
  log:apache-error=logs/apache_error.log log:apache-access=logs/apache_access.log log:php-error=logs/php_error.log
  log:mysql-error=logs/mysql_error.log log:panel=logs/panel.log"
for f in $FILES; do
  mkdir -p "$(dirname "$ROOT/${f#*=}")"
  [ -e "$ROOT/${f#*=}" ] || echo "x" > "$ROOT/${f#*=}"
  expect_open "${f%%=*}" "xdg-open $ROOT/${f#*=}"
done
rm "$ROOT/logs/nginx_error.log" "$ROOT/config/my-custom.ini" "$ROOT/phpmyadmin/config.inc.php"
expect_refused "log:nginx-error" "nginx_error.log doesn't exist yet. It's created when the server first writes to it."
expect_refused "config:my-custom" "my-custom.ini doesn't exist yet. Install and start the server once to create it."
expect_refused "config:pma" "config.inc.php doesn't exist yet. Install and start the server once to create it."

# Unknown items and folders.
expect_refused "Config:httpd" "unknown item"
expect_refused "admin:redis" "unknown item"
expect_refused "" "unknown item"
expect_refused "folder:" "unknown folder"
expect_refused "folder:tmp" "unknown folder"
expect_refused "folder:../etc" "unknown folder"

# Pages of the local web servers.
expect_open "phpinfo" "xdg-open http://localhost:$APACHE_PORT/wendlor/phpinfo.php"
expect_refused "admin:apache" "Start Apache first."
expect_refused "admin:nginx" "Start Nginx first."
expect_refused "admin:mysql" "phpMyAdmin isn't installed yet. Install it on the Components tab."
mkdir -p "$ROOT/phpmyadmin" && echo "<?php" > "$ROOT/phpmyadmin/index.php"
MYSQL=$(stand_in "$ROOT/config/my.ini")
expect_refused "admin:mysql" "Start Apache or Nginx first: phpMyAdmin runs through the web server."
NGINX=$(stand_in "$ROOT/config/nginx.conf")
expect_open "admin:nginx" "xdg-open http://localhost:$NGINX_PORT/"
expect_open "admin:mysql" "xdg-open http://localhost:$NGINX_PORT/phpmyadmin/"
APACHE=$(stand_in "$ROOT/config/httpd.conf")
expect_open "admin:apache" "xdg-open http://localhost:$APACHE_PORT/"
expect_open "admin:mysql" "xdg-open http://localhost:$APACHE_PORT/phpmyadmin/"
kill "$APACHE" "$NGINX" "$MYSQL"

# The PostgreSQL manager page, through the root folder's private page file
# that forwards to it (the opener's arguments are no place for the run token).
expect_refused "admin:postgres" "Start PostgreSQL first."
PG=$(stand_in "$ROOT/data/postgres")
expect_open "admin:postgres" "xdg-open file://$ROOT/open-postgres-manager.html"
expect_contains "the manager's page file forwards to it" "$(cat "$ROOT/open-postgres-manager.html")" \
  "url=http://$ADDR/pg/?t=$TOKEN\""
kill "$PG"

# The package page, the help file and the terminal.
before=$(wc -l < "$OPENED")
wl_call POST /api/open '{"What":"brew"}'
expect_eq "open brew" "$STATUS $BODY" '200 {"ok":true}'
wl_wait_for "[ \$(wc -l < '$OPENED') -gt $before ]"
expect_contains "brew opens a web page" "$(tail -n 1 "$OPENED")" "xdg-open https://"
expect_refused "help" "README.txt isn't in $ROOT"
echo "read me" > "$ROOT/README.txt"
expect_open "help" "xdg-open $ROOT/README.txt"
expect_open "shell" "terminal in $ROOT"

# The runtime installer is a Windows need: accepted, nothing opens.
before=$(wc -l < "$OPENED")
wl_call POST /api/open '{"what":"vcredist"}'
expect_eq "open vcredist" "$STATUS $BODY" '200 {"ok":true}'
sleep 0.5
expect_eq "nothing opened for vcredist" "$(wc -l < "$OPENED")" "$before"

# Bodies the open action can't read.
wl_call POST /api/open '{"what": 5}'
expect_eq "a non-string item" "$STATUS" "400"

# With Apache on port 80 the port is left out; files go to the chosen editor.
settings=$(wl_api GET /api/state | jq -c --arg ed "myeditor" '.settings | .apachePort = 80 | .editor = $ed')
expect_eq "save settings" "$(wl_api POST /api/settings "$settings")" '{"ok":true}'
expect_open "phpinfo" "xdg-open http://localhost/wendlor/phpinfo.php"
expect_open "log:panel" "myeditor $ROOT/logs/panel.log"
settings=$(wl_api GET /api/state | jq -c '.settings | .editor = "no-such-editor-here"')
wl_api POST /api/settings "$settings" > /dev/null
wl_call POST /api/open '{"what":"config:wendlor"}'
expect_eq "missing editor status" "$STATUS" "400"
expect_contains "missing editor error" "$BODY" "no-such-editor-here"

wl_quit
