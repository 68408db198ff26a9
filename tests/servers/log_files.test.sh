#!/usr/bin/env bash
# The log endpoint on the files the real Apache, PHP and the panel write: the
# newest lines with size and time, a log not written yet, emptying a log while
# Apache keeps writing to it, and the tail of a large file.
source "$(dirname "$0")/../lib.sh"

wl_setup
wl_start
AP=$(jq .apachePort "$ROOT/wendlor.json")

log_lines() { wl_api GET "/api/log?name=$1&lines=${2:-600}" | jq -r '.lines[]'; }

wl_api POST /api/module/apache/start "{}" >/dev/null
expect_true "apache running" "wl_wait_log 'Apache is running'"
# Under root, Apache's workers run as www-data: the start hands them the PHP error log.
if [ "$(id -u)" = 0 ]; then
  expect_eq "php error log owner" "$(stat -c %U "$ROOT/logs/php_error.log")" "www-data"
fi
printf '<?php\ntrigger_error("wendlor log probe", E_USER_WARNING);\necho "done";\n' > "$ROOT/htdocs/probe.php"
expect_contains "probe page" "$(curl -s --max-time 10 -A 'log-test-agent' "http://127.0.0.1:$AP/probe.php")" done

# Apache's visits and PHP's errors, as the servers wrote them.
expect_true "visit logged" "wl_wait_for \"wl_api GET '/api/log?name=apache-access' | jq -r '.lines[]' | grep -q 'GET /probe.php HTTP/1.1\\\" 200 .*log-test-agent'\""
expect_true "php error logged" "wl_wait_for \"log_lines php-error | grep -q 'PHP Warning:  wendlor log probe'\""
wl_call GET "/api/log?name=php-error"
expect_eq "path" "$(jq -r .path <<<"$BODY")" "$ROOT/logs/php_error.log"
expect_eq "size" "$(jq .size <<<"$BODY")" "$(stat -c %s "$ROOT/logs/php_error.log")"
expect_eq "modified" "$(jq -r .modified <<<"$BODY")" "$(date -d "@$(stat -c %Y "$ROOT/logs/php_error.log")" +%H:%M:%S)"
expect_eq "no missing mark" "$(jq 'has("missing")' <<<"$BODY")" false
expect_contains "panel log" "$(log_lines panel)" "Apache is running"
expect_contains "console log without a tab" "$(log_lines apache-console)" "---- Apache started by Wendlor Panel at "

# MySQL never ran: its log isn't there, which isn't an error.
wl_call GET "/api/log?name=mysql-error&lines=50"
expect_eq "missing status" "$STATUS" 200
expect_eq "missing form" "$BODY" "{\"path\":\"$ROOT/logs/mysql_error.log\",\"lines\":[],\"size\":0,\"missing\":true}"
wl_call POST /api/log '{"Action":"clear","Name":"mysql-error"}'
expect_eq "clear missing" "$(jq -r .error <<<"$BODY")" "truncate $ROOT/logs/mysql_error.log: no such file or directory"
expect_true "not created" "[ ! -e '$ROOT/logs/mysql_error.log' ]"

# Unknown names and actions.
for q in "name=nginx-error" "name=" "" "name=../wendlor.json"; do
  wl_call GET "/api/log?$q"
  expect_eq "get [$q]" "$STATUS $(jq -r .error <<<"$BODY")" "400 unknown log"
done
for body in '{"Action":"Clear","Name":"apache-access"}' '{"Action":"clear","Name":"nginx-error"}'; do
  wl_call POST /api/log "$body"
  expect_eq "post $body" "$STATUS $(jq -r .error <<<"$BODY")" "400 unknown log"
done

# Emptied while Apache runs: its next visit is the log's only line.
wl_call POST /api/log '{"action":"clear","name":"apache-access"}'
expect_eq "clear answer" "$STATUS $BODY" '200 {"ok":true}'
expect_eq "emptied" "$(stat -c %s "$ROOT/logs/apache_access.log")" 0
curl -s --max-time 10 "http://127.0.0.1:$AP/wendlor/phpinfo.php" >/dev/null
expect_true "apache writes on" "wl_wait_for \"[ \\\$(log_lines apache-access | wc -l) -eq 1 ]\""
expect_contains "only the new visit" "$(log_lines apache-access)" "GET /wendlor/phpinfo.php"

# A 10 MiB log: the newest lines, none of them cut.
/usr/bin/python3 -c '
import sys
with open(sys.argv[1], "w") as f:
    i = 0
    while f.tell() < 10 * 1024 * 1024:
        f.write("line %07d %s\n" % (i, "x" * 90)); i += 1
    f.write("last line\n")' "$ROOT/logs/mysql_console.log"
wl_call GET "/api/log?name=mysql-console&lines=5000"
expect_eq "big: lines" "$(jq '.lines | length' <<<"$BODY")" 5000
expect_eq "big: last" "$(jq -r '.lines[-1]' <<<"$BODY")" "last line"
expect_eq "big: all whole" "$(jq '[.lines[:-1][] | select(test("^line [0-9]{7} x{90}$") | not)] | length' <<<"$BODY")" 0
expect_eq "big: size" "$(jq .size <<<"$BODY")" "$(stat -c %s "$ROOT/logs/mysql_console.log")"
expect_eq "out of range count" "$(wl_api GET '/api/log?name=mysql-console&lines=9000' | jq '.lines | length')" 400

wl_quit
expect_true "nothing left running" "! pgrep -f -- '$ROOT/'"
