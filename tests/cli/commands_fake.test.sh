#!/bin/bash
# The commands whose panel side is a stand-in here: new (the job's stages),
# share and unshare, db, servers and update, with the requests they send,
# their output, usage errors made without a request, and answers from a pipe.
source "$(dirname "$0")/../lib.sh"
wl_setup
source "$(dirname "$0")/fake_lib.sh"
unset WENDLOR_YES

# scenario KEY ANSWER...: a stand-in whose requests "METHOD path" get the
# canned answers (an answer, or a list of them taken in turn).
scenario() {
  local out='{"token": "tok", "answers": {' sep=''
  while [ $# -gt 0 ]; do out+="$sep$(jq -cn --arg k "$1" '$k'): $2"; sep=', '; shift 2; done
  echo "$out}}"
}
OK=$(answer 200 '{"ok":true}')
run() { "$@" 2>&1; echo "rc=$?"; }
api_requests() { requests | grep -v '^GET state?since=999999999$' | tr '\n' ' '; }

# --- new: the job's stages, each new one printed once, "Done" never ---
fake_start "$(scenario "POST newsite" "$OK" "GET newsite" "[$(answer 200 '{"busy":true,"stage":"Starting…"}'),
  $(answer 200 '{"busy":true,"stage":"Starting…"}'), $(answer 200 '{"busy":true,"stage":"Downloading WordPress"}'),
  $(answer 200 '{"busy":false,"stage":"Done","done":"https://shop.test"}')]")"
expect_eq "new site" "$(run wl_cli new blank shop)" "Making shop…
  Starting…
  Downloading WordPress
Ready: https://shop.test
rc=0"
expect_eq "new-site request" "$(request_body POST newsite)" '{"kind":"blank","name":"shop","source":""}'

fake_start "$(scenario "POST newsite" "$OK" "GET newsite" "[$(answer 200 '{"busy":true,"stage":"Unpacking"}'),
  $(answer 200 '{"busy":false,"stage":"Unpacking","error":"the archive is damaged"}')]")"
expect_eq "failed job keeps its stages" "$(run wl_cli new zip shop ./shop.zip)" "Making shop…
  Unpacking
wendlor: the archive is damaged
rc=1"
expect_eq "zip source sent" "$(request_body POST newsite | jq -r .source)" "./shop.zip"

fake_start "$(scenario "POST newsite" "$(answer 400 '{"error":"another site is being created"}')")"
expect_eq "refused new site" "$(run wl_cli new blank shop)" "wendlor: another site is being created
rc=1"
expect_eq "refusal: no job polled" "$(api_requests)" "POST newsite "

fake_start "$(scenario)"
expect_eq "new usage" "$(run wl_cli new wordpress)" "wendlor: usage: wendlor new <kind> <name> [zip or git address]
kinds: blank, wordpress, laravel, symfony, codeigniter, cakephp, drupal, yii, slim, react, next, vue, svelte, astro, preact, vite, static, zip, git
rc=1"
expect_eq "git without source" "$(run wl_cli new git shop)" "wendlor: give the git address too
rc=1"
expect_eq "usage errors send nothing" "$(api_requests)" ""

# --- share and unshare ---
SITES_NONE=$(answer 200 '[{"name":"myblog","share":""},{"name":"other","share":""}]')
SITES_LINKED=$(answer 200 '[{"name":"myblog","share":"https://blue-fox.tunnel.wendlor.dev"}]')
LOGS_OLD=$(answer 200 '{"logs":[{"id":4,"level":"info","msg":"old"},{"id":7,"level":"ok","msg":"older"}]}')
fake_start "$(scenario "GET sites" "[$SITES_NONE, $SITES_LINKED]" "POST share" "$OK" "GET state?since=0" "$LOGS_OLD" \
  "GET state?since=7" "$(answer 200 '{"logs":[]}')")"
expect_eq "share prints the link" "$(run wl_cli share myblog)" "Connecting to Wendlor Tunnel (this takes a few seconds)…
https://blue-fox.tunnel.wendlor.dev
Anyone with this link can open the site. Stop with: wendlor unshare myblog
rc=0"
expect_eq "share request" "$(request_body POST share)" '{"Action":"start","Name":"myblog"}'
expect_eq "log mark from the newest entry" "$(requests | grep -c 'state?since=7')" 1

fake_start "$(scenario "GET sites" "$SITES_NONE" "POST share" "$OK" "GET state?since=0" "[$(answer 200 '{"logs":[]}'),
  $(answer 200 '{"logs":[{"id":1,"level":"error","msg":"Couldn'"'"'t share other: no"},
    {"id":2,"level":"warn","msg":"Couldn'"'"'t share myblog: not this"},
    {"id":3,"level":"error","msg":"Couldn'"'"'t share myblog:  port in use "}]}')]")"
expect_eq "share failure from the activity log" "$(run wl_cli share myblog)" "Connecting to Wendlor Tunnel (this takes a few seconds)…
wendlor: port in use
rc=1"

SERVERS=$(answer 200 '[{"id":"a1","name":"Office"},{"id":"b2","name":"OFFICE"}]')
while IFS='|' read -r words body; do
  fake_start "$(scenario "GET servers" "$SERVERS" "POST share" "$OK" "GET sites" "$SITES_LINKED")"
  # shellcheck disable=SC2086
  wl_cli $words >/dev/null 2>&1
  expect_eq "share body for [$words]" "$(request_body POST share)" "$body"
done <<'CASES'
share myblog --server office --name Demo|{"Action":"start","Name":"myblog","Via":"wendlor","Server":"b2","Tunnel":"demo"}
share myblog --server a1|{"Action":"start","Name":"myblog","Via":"wendlor","Server":"a1","Tunnel":""}
share myblog --name Demo|{"Action":"start","Name":"myblog"}
unshare myblog --server office|{"Action":"stop","Name":"myblog"}
CASES

fake_start "$(scenario "GET servers" "$SERVERS")"
expect_eq "unknown saved server" "$(run wl_cli share myblog --server home)" \
  "wendlor: no saved server called home (see: wendlor servers)
rc=1"
for words in "share" "share a b" "unshare"; do
  # shellcheck disable=SC2086
  expect_eq "share usage [$words]" "$(run wl_cli $words)" \
    "wendlor: usage: wendlor ${words%% *} <site> [--server <name>] [--name <link>]
rc=1"
done
expect_eq "share usage sends nothing" "$(api_requests)" "GET servers "

# --- db ---
fake_start "$(scenario "GET db" "$(answer 200 '[{"name":"shop","tables":12,"size":1536,"site":"shop"},{"name":"logs_db","tables":0,"size":0,"site":""}]')" \
  "POST db" "[$OK, $(answer 200 '{"file":"/r/backups/databases/shop.sql.gz"}'), $OK]" \
  "GET studio?db=my+shop" "$(answer 200 '[{"name":"wp_posts","rows":42,"size":1048576,"engine":"InnoDB","kind":"table"}]')" \
  "POST studio" "$(answer 200 '{"sets":[{"statement":"a","columns":["id","note"],"rows":[["1",null],["2","two\nlines\there"]],"more":false},{"columns":[],"rows":[]}],"error":"Table x doesn'"'"'t exist","ms":3}')" \
  "POST db/import?name=my+shop" "$OK")"
expect_eq "db list" "$(run wl_cli db)" "DATABASE  TABLES  SIZE  SITE
shop      12      2 KB  shop
logs_db   0       0 B   
rc=0"
expect_eq "db create prints nothing" "$(run wl_cli db create shop)" "rc=0"
expect_eq "db backup" "$(run wl_cli db backup shop)" "Saved: /r/backups/databases/shop.sql.gz
rc=0"
expect_eq "db tables" "$(run wl_cli db tables 'my shop')" "TABLE     ROWS (about)  SIZE    ENGINE
wp_posts  42            1.0 MB  InnoDB
rc=0"
expect_eq "db query: sets, then the error" "$(run wl_cli db sql shop select 1)" "id  note
1   NULL
2   two lines here
(2 rows)


(0 rows)

wendlor: Table x doesn't exist
rc=1"
expect_eq "SQL words joined" "$(request_body POST studio)" '{"DB":"shop","SQL":"select 1"}'
printf 'INSERT INTO t VALUES (1);\n\0binary' > "$T/dump.sql"
expect_eq "db import" "$(run wl_cli db import 'my shop' "$T/dump.sql")" "rc=0"
expect_eq "import sends the file's bytes" "$(jq -r 'select(.path=="db/import?name=my+shop") | .body' "$T/requests.log" | od -c | head -2)" \
  "$(od -c < "$T/dump.sql" | head -2)"
: > "$T/requests.log"
while IFS='|' read -r words want; do
  # shellcheck disable=SC2086
  expect_eq "db [$words]" "$(run wl_cli db $words | head -1)" "wendlor: $want"
done <<CASES
drop|usage: wendlor db drop <name>
import shop|usage: wendlor db import <name> <file.sql>
import shop $T/missing.sql|open $T/missing.sql: No such file or directory
tables|usage: wendlor db tables <name>
query shop|usage: wendlor db query <name> "SELECT …"
frobnicate|db commands: list, create, drop, backup, import, tables, query
CASES
expect_eq "db usage errors send nothing" "$(api_requests)" ""
expect_eq "drop answered no from a pipe" "$(echo n | run wl_cli db drop shop)" \
  "Delete the database shop and everything in it? [y/N] rc=0"
expect_eq "drop answered no sends nothing" "$(api_requests)" ""
expect_eq "drop answered yes from a pipe" "$(echo ' Yes ' | run wl_cli db drop shop)" \
  "Delete the database shop and everything in it? [y/N] rc=0"
expect_eq "drop request" "$(request_body POST db)" '{"Action":"drop","Name":"shop"}'
: > "$T/requests.log"
expect_eq "drop -y before the name" "$(run wl_cli db drop -y shop </dev/null)" "rc=0"
expect_eq "-y is the name there" "$(request_body POST db)" '{"Action":"drop","Name":"-y"}'
expect_eq "WENDLOR_YES answers" "$(WENDLOR_YES=0 run wl_cli db drop shop </dev/null)" "rc=0"

# --- servers ---
FP=ab01cd02ef03ab01cd02ef03ab01cd02ef03ab01cd02ef03ab01cd02ef03ab01
fake_start "$(scenario "GET servers/status" "$(answer 200 '[]')")"
for words in "" list status; do
  # shellcheck disable=SC2086
  expect_eq "no servers [$words]" "$(run wl_cli servers $words)" \
    "No servers yet. Add one: wendlor servers add https://panel.example.com:8443 wl_… [--account NAME]
rc=0"
done
fake_start "$(scenario "GET servers/status" "$(answer 200 '[{"name":"Office","url":"https://office.example:8443","online":true,"sites":[{},{}]},{"name":"Home","url":"https://home.example","online":false,"error":"","sites":null}]')" \
  "GET servers" "$SERVERS" \
  "GET servers/sites/b%202" "$(answer 200 '{"Sites":[{"Domain":"a.example","URL":"https://a.example","Php":"8.3"}],"Databases":["a_db","b_db"]}')" \
  "POST servers" "[$(answer 200 "{\"needTrust\":true,\"fingerprint\":\"$FP\"}"), $OK]")"
expect_eq "servers list" "$(run wl_cli servers)" "SERVER  ADDRESS                      STATUS     SITES
Office  https://office.example:8443  online     2
Home    https://home.example         offline:   0
rc=0"
out=$(echo no | run wl_cli servers add https://office.example:8443 wls_x --name Office --account shop -y)
expect_eq "unknown certificate, declined from a pipe although -y was given" "$out" \
  "This server's certificate isn't from a known authority (a self-signed certificate).
SHA-256 fingerprint: AB:01:CD:02:EF:03:AB:01:CD:02:EF:03:AB:01:CD:02:EF:03:AB:01:CD:02:EF:03:AB:01:CD:02:EF:03:AB:01
Check it on the server first: openssl s_client -connect 127.0.0.1:8443 </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256
Trust this certificate? [y/N] rc=0"
expect_eq "add body" "$(request_body POST servers)" \
  '{"Action":"add","URL":"https://office.example:8443","Token":"wls_x","Name":"Office","Account":"shop"}'
expect_eq "declined: nothing added" "$(requests | grep -c '^POST servers')" 1
: > "$T/requests.log"
fake_start "$(scenario "POST servers" "[$(answer 200 "{\"needTrust\":true,\"fingerprint\":\"$FP\"}"), $OK]")"
out=$(echo y | WENDLOR_YES=1 run wl_cli servers add https://h.example tok2)
expect_eq "trusted by a typed yes" "$(echo "$out" | tail -2)" "Trust this certificate? [y/N] Server added.
rc=0"
expect_eq "second request carries the fingerprint" "$(request_body POST servers 2)" \
  "{\"Action\":\"add\",\"URL\":\"https://h.example\",\"Token\":\"tok2\",\"Name\":\"\",\"Account\":\"\",\"Fingerprint\":\"$FP\"}"
fake_start "$(scenario "POST servers" "$(answer 200 '{"needTrust":true,"fingerprint":"abcde"}')")"
expect_eq "odd fingerprint" "$(run wl_cli servers add https://h.example t </dev/null | grep SHA)" "SHA-256 fingerprint: AB:CD"
fake_start "$(scenario "POST servers" "$OK")"
expect_eq "plain add" "$(run wl_cli servers add https://h.example t)" "Server added.
rc=0"

fake_start "$(scenario "GET servers" "$(answer 200 '[{"id":"b 2","name":"Office"},{"id":"c3","name":"office"}]')" \
  "GET servers/sites/b%202" "$(answer 200 '{"sites":[{"domain":"a.example","url":"https://a.example","php":"8.3"}],"databases":["a_db","b_db"]}')" \
  "GET servers/sites/c3" "$(answer 200 '{"sites":[],"databases":[]}')" "POST servers" "$OK")"
expect_eq "servers sites" "$(run wl_cli servers sites OFFICE)" "DOMAIN     ADDRESS            PHP
a.example  https://a.example  8.3

Databases: a_db, b_db
rc=0"
expect_eq "sites without databases" "$(run wl_cli servers sites c3)" "DOMAIN  ADDRESS  PHP
rc=0"
expect_eq "servers remove" "$(run wl_cli servers remove office)" "rc=0"
expect_eq "remove request" "$(request_body POST servers)" '{"Action":"remove","ID":"b 2"}'
while IFS='|' read -r words want; do
  # shellcheck disable=SC2086
  expect_eq "servers [$words]" "$(run wl_cli servers $words | head -1)" "wendlor: $want"
done <<'CASES'
add https://h.example|usage: wendlor servers add <https://panel-address> <token> [--name NAME] [--account ACCOUNT]
sites|usage: wendlor servers sites <server>
remove|usage: wendlor servers remove <name>
remove home|no server called home
frobnicate|servers commands: list, add, remove, sites
CASES

# --- update ---
ITEMS='"items":{"mariadb":{"name":"A MariaDB","installed":"10.11","latest":"11.4","available":true},
  "apache":{"name":"Z Apache","installed":"2.4.62","latest":"2.4.62","newer":"2.6"},
  "php":{"name":"PHP","installed":"8.3","latest":"","error":"feed unreachable"},
  "redis":{"name":"Redis","installed":"7.0","latest":"7.0"}}'
fake_start "$(scenario "POST updates" "$OK" "GET updates" "[$(answer 200 '{"checking":true,"items":{}}'), $(answer 200 "{\"checking\":false,$ITEMS}")]")"
expect_eq "update check" "$(run wl_cli update now)" "Checking for updates…
COMPONENT  INSTALLED  LATEST  
Z Apache   2.4.62     2.4.62  newer series: 2.6
A MariaDB  10.11      11.4    update available
PHP        8.3                feed unreachable
Redis      7.0        7.0     

Install them with: wendlor update install
rc=0"
expect_eq "check request" "$(request_body POST updates)" '{"Action":"check"}'
expect_eq "polled until the check ended" "$(requests | grep -c '^GET updates')" 2
expect_eq "update install" "$(run wl_cli update install)" "Installing updates. Watch progress with: wendlor logs panel -f
rc=0"
expect_eq "install request" "$(request_body POST updates 2)" '{"Action":"installall"}'
fake_start "$(scenario "POST updates" "$(answer 400 '{"error":"unknown action"}')")"
expect_eq "refused update" "$(run wl_cli update)" "wendlor: unknown action
rc=1"

# --- text from outside with control characters ---
# Remote panels, databases, tools and the panel's errors may carry escape
# sequences (window title, screen clear, 8-bit CSI): each shows as escapes.
fake_start "$(scenario "GET servers" "$(answer 200 '[{"id":"x","name":"Evil"}]')" \
  "GET servers/sites/x" "$(answer 200 '{"sites":[{"domain":"a\u001b]0;owned\u0007.example","url":"https://a\tb","php":"\u009b2J8.3"}],"databases":["db\u001b[2J","two\nlines"]}')" \
  "POST studio" "$(answer 200 '{"sets":[{"columns":["note\u001b[31m"],"rows":[["over\rwritten\u007f"]]}]}')" \
  "POST newsite" "$OK" "GET newsite" "[$(answer 200 '{"busy":true,"stage":"npm \u001b]0;title\u0007ok"}'),
    $(answer 200 '{"busy":false,"done":"https://shop.test\u001b[H"}')]" \
  "POST quit" "$(answer 400 '{"error":"no\u001b[2J way\u0085"}')")"
out=$(run wl_cli servers sites evil; run wl_cli db sql shop x; run wl_cli new blank shop; run wl_cli quit)
expect_eq "control characters shown as escapes" "$out" 'DOMAIN                     ADDRESS         PHP
a\x1b]0;owned\x07.example  https://a\x09b  \u009b2J8.3

Databases: db\x1b[2J, two\x0alines
rc=0
note\x1b[31m
over\x0dwritten\x7f
(1 rows)

rc=0
Making shop…
  npm \x1b]0;title\x07ok
Ready: https://shop.test\x1b[H
rc=0
wendlor: no\x1b[2J way\u0085
rc=1'
expect_eq "no control byte reached the terminal" \
  "$(printf '%s' "$out" | tr -d '\n' | LC_ALL=C grep -c -e '[[:cntrl:]]' -e $'\xc2[\x80-\x9f]')" 0

fake_stop
expect_eq "no real panel was started" "$(wl_lock_holders)" ""
