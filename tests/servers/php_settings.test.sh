#!/usr/bin/env bash
# The php endpoint against the real PHP and the real web servers: refused values
# change nothing and restart nothing; a good change is written, logged, and
# restarts the running Apache and Nginx, whose PHP then shows the new values.
source "$(dirname "$0")/../lib.sh"

wl_setup '"timezone": "UTC"'
wl_start
AP=$(jq .apachePort "$ROOT/wendlor.json")
NP=$(jq .nginxPort "$ROOT/wendlor.json")
INI=$ROOT/config/php.ini

apache_pid() { pgrep -f -o -- "$ROOT/config/httpd.conf"; }
nginx_pid() { pgrep -f -o -- "$ROOT/config/nginx.conf"; }
# One row of phpinfo()'s table: the setting's local value.
php_setting() {
  curl -s --max-time 10 "http://127.0.0.1:$1/wendlor/phpinfo.php" |
    grep -oE ">$2</td><td class=\"v\">[^<]*" | head -1 | sed 's/.*class="v">//'
}

# Asking for the settings writes php.ini from Debian's template.
wl_call GET /api/php
expect_eq "get status" "$STATUS" 200
expect_eq "exists" "$(jq .exists <<<"$BODY")" true
expect_eq "ini path" "$(jq -r .ini <<<"$BODY")" "$INI"
expect_eq "memory limit of a new php.ini" "$(jq -r '.values.memory_limit' <<<"$BODY")" 512M
expect_eq "no switchable extensions" "$(jq -c '[.extensions, .canToggle]' <<<"$BODY")" '[[],false]'
expect_eq "loaded modules without headings" "$(jq '[.loaded[] | select(startswith("[") or . == "")] | length' <<<"$BODY")" 0
expect_eq "core is loaded" "$(jq '.loaded | index("core") != null' <<<"$BODY")" true
expect_eq "version" "$(jq -r .version <<<"$BODY")" "$(php -n -r 'echo PHP_VERSION;')"

wl_api POST /api/module/apache/start "{}" >/dev/null
expect_true "apache running" "wl_wait_log 'Apache is running'"
wl_api POST /api/module/nginx/start "{}" >/dev/null
expect_true "nginx running" "wl_wait_log 'Nginx is running'"
expect_eq "apache's PHP before" "$(php_setting "$AP" memory_limit)" 512M
A1=$(apache_pid)
N1=$(nginx_pid)

# Refused values: the answer names the problem, php.ini and the servers stay.
cp "$INI" "$T/ini.before"
wl_mark_log
wl_call POST /api/php '{"Action":"set","Values":{"memory_limit":"1G\";"}}'
expect_eq "refused value status" "$STATUS" 400
expect_eq "refused value" "$(jq -r .error <<<"$BODY")" "memory_limit: that value isn't allowed"
wl_call POST /api/php '{"Action":"set","Values":{"date.timezone":"Europe/Lodnon","memory_limit":"1G"}}'
expect_eq "refused zone" "$(jq -r .error <<<"$BODY")" '"Europe/Lodnon" isn'\''t a time zone name (example: Europe/London)'
wl_call POST /api/php '{"Action":"ext","Name":"xdebug","Enabled":true}'
expect_eq "no extension switch" "$(jq -r .error <<<"$BODY")" "extension xdebug isn't available"
expect_true "php.ini unchanged" "cmp -s '$INI' '$T/ini.before'"
sleep 1
expect_eq "nothing logged" "$(wl_new_log)" ""
expect_eq "apache not restarted" "$(apache_pid)" "$A1"
expect_eq "zone setting unchanged" "$(jq -r .timezone "$ROOT/wendlor.json")" UTC

# A good change: written, logged, both servers restarted with it.
wl_call POST /api/php '{"Action":"set","Values":{"memory_limit":"768M","date.timezone":"Europe/London","max_input_vars":""}}'
expect_eq "save status" "$STATUS" 200
expect_eq "save answer" "$BODY" '{"ok":true}'
expect_true "written" "grep -qx 'memory_limit = 768M' '$INI'"
expect_true "zone quoted" "grep -qx 'date.timezone = \"Europe/London\"' '$INI'"
expect_eq "zone setting" "$(jq -r .timezone "$ROOT/wendlor.json")" Europe/London
expect_true "saved line" "wl_wait_new_log '[apache] ok      PHP settings saved.'"
expect_true "apache restart line" "wl_wait_new_log 'New PHP settings. Restarting Apache…'"
expect_true "nginx restart line" "wl_wait_new_log 'New PHP settings. Restarting Nginx…'"
expect_true "apache runs again" "wl_wait_for '[ \$(grep -c \"Apache is running\" \"$ROOT/logs/panel.log\") -eq 2 ]'"
expect_true "nginx runs again" "wl_wait_for '[ \$(grep -c \"Nginx is running\" \"$ROOT/logs/panel.log\") -eq 2 ]'"
expect_true "a new apache" "[ -n \"\$(apache_pid)\" ] && [ \"\$(apache_pid)\" != '$A1' ]"
expect_true "a new nginx" "[ -n \"\$(nginx_pid)\" ] && [ \"\$(nginx_pid)\" != '$N1' ]"
expect_eq "apache's PHP after" "$(php_setting "$AP" memory_limit)" 768M
expect_eq "apache's PHP zone" "$(php_setting "$AP" date.timezone)" Europe/London
expect_eq "nginx's pool after" "$(php_setting "$NP" memory_limit)" 768M
expect_eq "get shows the zone unquoted" "$(wl_api GET /api/php | jq -r '.values["date.timezone"]')" Europe/London
expect_eq "an empty field leaves its key" "$(wl_api GET /api/php | jq -r '.values.max_input_vars')" 5000

wl_quit
expect_true "nothing left running" "! pgrep -f -- '$ROOT/'"
