#!/usr/bin/env bash
# Folder names and hand-edited settings that would add directives to the
# generated configuration: real Nginx serves none of them.
source "$(dirname "$0")/../lib.sh"

wl_setup '"tld": "localhost; location ~ x { return 200 X; } #", "timezone": "UTC\"\nauto_prepend_file = \"/etc/hostname"'
NP=$(jq .nginxPort "$ROOT/wendlor.json")
mkdir -p "$ROOT/htdocs/x\"; location ~ inj { return 200 INJECTED; } #" "$ROOT/htdocs/line
break" "$ROOT/htdocs/plain"
echo plain-site > "$ROOT/htdocs/plain/index.html"
wl_start

logs=$(wl_log_lines)
expect_contains "tld warning" "$logs" 'panel warn wendlor.json: the "tld" value can'"'"'t be used, so its default "localhost" is used instead.'
expect_contains "timezone warning" "$logs" 'panel warn wendlor.json: the "timezone" value can'"'"'t be used'

wl_api POST /api/module/nginx/start "{}" >/dev/null
expect_true "nginx running" "wl_wait_log 'Nginx is running: http://localhost:$NP'"
for path in /inj /x /anything-x; do
  body=$(curl -s --max-time 5 "http://127.0.0.1:$NP$path")
  expect_not_contains "nothing injected at $path" "$body" "INJECTED"
  expect_not_contains "no tld directive at $path" "$body" "X"
done
expect_eq "a plain folder is served" "$(curl -s --max-time 5 -H 'Host: plain.localhost' "http://127.0.0.1:$NP/")" "plain-site"
conf=$(cat "$ROOT/config/nginx.conf")
expect_not_contains "no injected server block" "$conf" "inj"
expect_not_contains "no injected server_name" "$conf" "return 200 X"
expect_true "unserved folder named in the log" \
  "grep -qF 'The folder \"x\\\"; location ~ inj { return 200 INJECTED; } #\" in htdocs has a character' '$ROOT/logs/panel.log'"
expect_true "folder with a line break named in the log" "grep -qF 'The folder \"line\\nbreak\" in htdocs' '$ROOT/logs/panel.log'"
expect_true "the pool's php.ini holds the default zone" "grep -q '^date.timezone = \"[^\"]*\"\$' '$ROOT/config/fcgi/php.ini'"
expect_true "no line added to php.ini" "! grep -q '/etc/hostname' '$ROOT/config/fcgi/php.ini'"
wl_api POST /api/module/nginx/stop "{}" >/dev/null
expect_true "nginx stopped" "wl_wait_log 'Nginx stopped.'"
wl_quit
