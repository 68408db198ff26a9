#!/usr/bin/env bash
# Apache and Nginx started through the API serve htdocs with PHP (Apache's
# module and a php-cgi pool), and stopping them leaves nothing behind.
source "$(dirname "$0")/../lib.sh"

wl_setup
# The catcher on: PHP's mail() then hands messages to the sendmail mode. The
# executable sits where the worker account can't reach it, as a build under
# /root does: under root, PHP's mail() runs its copy in the root folder.
sed -i 's/"mailCatcher": false,/"mailCatcher": true,/' "$ROOT/wendlor.json"
mkdir -m 700 "$T/private"
cp "$WENDLOR_BIN" "$T/private/wendlor-panel"
WENDLOR_BIN=$T/private/wendlor-panel
wl_start
AP=$(jq .apachePort "$ROOT/wendlor.json")
AS=$(jq .httpsPort "$ROOT/wendlor.json")
NP=$(jq .nginxPort "$ROOT/wendlor.json")
LOG=$ROOT/logs/panel.log
POOL_INI=$ROOT/config/fcgi/php.ini

pool_running() { pgrep -f -- "$POOL_INI" >/dev/null; }
phpinfo() { curl -s --max-time 10 "http://127.0.0.1:$1/wendlor/phpinfo.php"; }
# The account PHP runs as, and whether it could write what PHP writes: a
# session and a temporary file in tmp/, a message through mail() into mail/,
# a line in the PHP error log.
cat > "$ROOT/htdocs/whoami.php" <<'PHP'
<?php
session_start();
$_SESSION['n'] = 1;
session_write_close();
$sess = is_file(session_save_path() . '/sess_' . session_id()) ? 'session' : 'no-session';
$f = tempnam(sys_get_temp_dir(), 'wl');  // falls back to the system's /tmp when it can't write there
$tmp = $f !== false && dirname($f) === realpath(sys_get_temp_dir()) ? 'tmp' : 'no-tmp';
@unlink($f);
$mail = mail('dev@example.test', 'whoami ' . $_GET['via'], 'hello') ? 'mail' : 'no-mail';
error_log('whoami ' . $_GET['via']);
echo posix_getpwuid(posix_geteuid())['name'], ' ', $sess, ' ', $tmp, ' ', $mail;
PHP
echo '<?php echo session_save_path(), " ", sys_get_temp_dir(), " ", ini_get("upload_tmp_dir");' > "$ROOT/htdocs/paths.php"
# Under root PHP runs as the worker account, which writes into a folder of its
# own; as a normal user, as that user, into tmp/.
PHP_USER=$(id -un)
PHP_TMP=$ROOT/tmp
[ "$(id -u)" = 0 ] && PHP_USER=www-data && PHP_TMP=$ROOT/tmp/php
whoami_php() { curl -s --max-time 10 "http://127.0.0.1:$1/whoami.php?via=$2"; }
php_paths() { curl -s --max-time 10 "http://127.0.0.1:$1/paths.php"; }

# ---- Apache with PHP's module ----
wl_api POST /api/module/apache/start "{}" >/dev/null
expect_eq "apache start answer" "$STATUS" 200
expect_true "apache running line" "wl_wait_log 'Apache is running: http://localhost:$AP/'"
expect_true "apache start line" "grep -qF 'Starting Apache on port $AP…' '$LOG'"
if [ -f "$ROOT/config/ssl/sites.crt" ]; then
  expect_true "apache https address" "grep -qF 'Apache is running: http://localhost:$AP/ and https://localhost:$AS' '$LOG'"
else
  expect_true "no-https warning" "grep -qF '[apache] warn    Couldn'\''t make the HTTPS certificate: ' '$LOG'"
  expect_true "http only" "grep -qxF \"\$(grep -F 'Apache is running' '$LOG' | tail -1)\" <(grep -E 'Apache is running: http://localhost:$AP/\$' '$LOG')"
fi
expect_contains "apache serves PHP through its module" "$(phpinfo "$AP")" "apache2handler"
expect_eq "apache's PHP account and writes" "$(whoami_php "$AP" apache)" "$PHP_USER session tmp mail"
expect_true "apache's PHP error log" "grep -q 'whoami apache' '$ROOT/logs/php_error.log'"
expect_eq "apache's PHP sessions, temporary files and uploads" "$(php_paths "$AP")" "$PHP_TMP $PHP_TMP $PHP_TMP"
expect_true "apache's PHP mail filed" "grep -lq 'Subject: whoami apache' '$ROOT'/mail/*.eml"

CONF=$(cat "$ROOT/config/httpd.conf")
expect_contains "listen" "$CONF" "Listen 127.0.0.1:$AP"
expect_contains "php module" "$CONF" "PHPIniDir \"$ROOT/config\""
expect_contains "user file included" "$CONF" "Include \"\${WLROOT}/config/httpd-custom.conf\""
if [ "$(id -u)" = 0 ]; then
  expect_contains "worker user" "$CONF" $'    User www-data\n    Group www-data\n'
  expect_true "apache workers run as www-data" "[ \"\$(ps -o user= --ppid \$(pgrep -f -o -- '$ROOT/config/httpd.conf') | sort -u)\" = www-data ]"
fi
expect_true "user file created" "[ -f '$ROOT/config/httpd-custom.conf' ]"
expect_contains "php.ini follows the root" "$(cat "$ROOT/config/php.ini")" "error_log = \"$ROOT/logs/php_error.log\""
SENDMAIL=$T/private/wendlor-panel
[ "$(id -u)" = 0 ] && SENDMAIL=$ROOT/tools/wendlor-sendmail
expect_contains "php.ini's sendmail" "$(cat "$ROOT/config/php.ini")" "sendmail_path = \"'$SENDMAIL' --sendmail --root '$ROOT'\""
expect_not_contains "no sites yet" "$(cat "$LOG")" "site(s) are at"

# ---- Nginx with a php-cgi pool ----
wl_api POST /api/module/nginx/start "{}" >/dev/null
expect_true "nginx running line" "wl_wait_log 'Nginx is running: http://localhost:$NP'"
READY=$(grep -oE 'PHP [0-9]+\.[0-9]+\.[0-9]+ is ready as FastCGI \(port [0-9]+\)\.' "$LOG" | tail -1)
POOL_PORT=$(sed -E 's/.*port ([0-9]+).*/\1/' <<<"$READY")
expect_true "pool port from 9100 ($READY)" "[ -n '$POOL_PORT' ] && [ '$POOL_PORT' -ge 9100 ] && [ '$POOL_PORT' -lt 9500 ]"
expect_true "start line" "grep -qF 'Starting Nginx on port $NP…' '$LOG'"
NCONF=$(cat "$ROOT/config/nginx.conf")
expect_contains "upstream" "$NCONF" $'    upstream wendlor_php {\n        server 127.0.0.1:'"$POOL_PORT;"
[ "$(id -u)" = 0 ] && expect_contains "nginx worker user" "$NCONF" $'\nuser www-data;\n'
expect_true "snippet written" "grep -qF 'fastcgi_pass wendlor_php;' '$ROOT/config/nginx-php.conf'"
expect_true "nginx user file created" "[ -f '$ROOT/config/nginx-custom.conf' ]"
expect_contains "nginx serves PHP through FastCGI" "$(phpinfo "$NP")" "cgi-fcgi"
expect_eq "pool's PHP account and writes" "$(whoami_php "$NP" nginx)" "$PHP_USER session tmp mail"
expect_true "pool's PHP error log" "grep -q 'whoami nginx' '$ROOT/logs/php_error.log'"
[ "$(id -u)" = 0 ] && expect_eq "every pool process runs as www-data" "$(ps -o user= -p "$(pgrep -d, -f -- "$POOL_INI")" | sort -u)" www-data
expect_eq "pool's PHP sessions, temporary files and uploads" "$(php_paths "$NP")" "$PHP_TMP $PHP_TMP $PHP_TMP"
# The pool's php.ini is the main one's copy; under root only the folders PHP writes into differ.
WRITE_KEYS='^(session\.save_path|upload_tmp_dir|sys_temp_dir) ='
expect_true "pool copies php.ini" "cmp -s <(grep -vE '$WRITE_KEYS' '$ROOT/config/php.ini') <(grep -vE '$WRITE_KEYS' '$POOL_INI')"
expect_eq "main php.ini keeps root's tmp for the panel's PHP tools" "$(grep -cxF "sys_temp_dir = \"$ROOT/tmp\"" "$ROOT/config/php.ini")" 1

# With Apache still running, stopping Nginx ends the pool.
wl_api POST /api/module/nginx/stop "{}" >/dev/null
expect_true "nginx stopped" "wl_wait_log 'Nginx stopped.'"
expect_true "pool ended with nginx" "WAIT_SECS=5 wl_wait_for '! pool_running'"
expect_contains "apache still serves" "$(phpinfo "$AP")" "apache2handler"

# Stopping Apache while Nginx runs leaves the pool to Nginx.
wl_api POST /api/module/nginx/start "{}" >/dev/null
expect_true "nginx started again" "wl_wait_for '[ \$(grep -c \"Nginx is running\" \"$LOG\") -eq 2 ]'"
wl_api POST /api/module/apache/stop "{}" >/dev/null
expect_true "apache stopped" "wl_wait_log 'Apache stopped.'"
expect_true "pool stays for nginx" "pool_running"
expect_contains "nginx still serves PHP" "$(phpinfo "$NP")" "cgi-fcgi"

# Quitting the panel stops Nginx and its pool.
wl_quit
expect_true "nothing left running" "! pgrep -f -- '$ROOT/'"
