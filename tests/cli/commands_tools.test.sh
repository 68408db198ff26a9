#!/bin/bash
# servers and db against the real panel: a saved server panel (a fixture with
# a self-signed certificate stands in for the remote product) added through
# the typed trust answer, listed, its sites shown and removed; and the
# MariaDB databases driven from the terminal when MariaDB is installed.
source "$(dirname "$0")/../lib.sh"
wl_setup
export WAIT_SECS=90
unset WENDLOR_YES
run() { "$@" 2>&1; echo "rc=$?"; }
FIX=$(dirname "$0")/../sharing/fake_server_panel.py
FIX_PID=
trap 'wl_kill $FIX_PID; wl_end_background; wl_cleanup' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=self" -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$T/self.key" -out "$T/self.crt" 2>/dev/null
FP=$(openssl x509 -in "$T/self.crt" -noout -fingerprint -sha256 | cut -d= -f2)
cat > "$T/remote.json" <<'JSON'
{"GET /api/v1/me": {"body": {"ok": true, "data": {"role": "client", "username": "ann"}}},
 "GET /api/v1/status": {"body": {"ok": true, "data": {"load": 0.5}}},
 "GET /api/v1/sync/sites": {"body": {"ok": true, "data": {"sites": [{"domain": "a.example", "url": "https://a.example", "php": "8.3"}], "databases": ["shop", "blog"]}}}}
JSON
FAKE_PANEL_PORT=0 /usr/bin/python3 "$FIX" "$T/self.crt" "$T/self.key" "$T/remote.json" "$T/remote.port" "$T/remote.log" &
FIX_PID=$!
wl_wait_for "[ -s '$T/remote.port' ]" || { fail "fixture did not start"; exit 1; }
REMOTE=https://127.0.0.1:$(cat "$T/remote.port")
TOK=wl_$(printf 'a%.0s' $(seq 48))
wl_start

# --- servers ---
expect_eq "no servers" "$(run wl_cli servers)" \
  "No servers yet. Add one: wendlor servers add https://panel.example.com:8443 wl_… [--account NAME]
rc=0"
out=$(echo no | WENDLOR_YES=1 run wl_cli servers add "$REMOTE" "$TOK" --name Office -y)
expect_eq "the shown fingerprint is the certificate's" "$(echo "$out" | sed -n 2p)" "SHA-256 fingerprint: $FP"
expect_eq "declined although -y and WENDLOR_YES were given" "$(echo "$out" | tail -1)" \
  "Trust this certificate? [y/N] rc=0"
expect_true "nothing saved" "[ ! -e '$ROOT/config/servers.json' ]"
out=$(echo yes | run wl_cli servers add "$REMOTE" "$TOK" --name Office)
expect_eq "added after a typed yes" "$(echo "$out" | tail -2)" "Trust this certificate? [y/N] Server added.
rc=0"
expect_eq "pinned" "$(jq -r '.[0].fingerprint' "$ROOT/config/servers.json")" "$(echo "${FP//:/}" | tr A-F a-f)"
expect_eq "servers list" "$(run wl_cli servers list | sed -E 's/  +/|/g')" "SERVER|ADDRESS|STATUS|SITES
Office|$REMOTE|online|1
rc=0"
expect_eq "servers sites" "$(run wl_cli servers sites office)" "DOMAIN     ADDRESS            PHP
a.example  https://a.example  8.3

Databases: shop, blog
rc=0"
expect_eq "a refusal of the panel" "$(run wl_cli servers add "$REMOTE" wl_short)" \
  "wendlor: paste the whole API token (it starts with wl_)
rc=1"
expect_eq "servers remove" "$(run wl_cli servers remove OFFICE)" "rc=0"
expect_eq "removed" "$(jq length "$ROOT/config/servers.json")" 0
expect_eq "removed twice" "$(run wl_cli servers remove office)" "wendlor: no server called office
rc=1"

# --- db ---
expect_eq "db while MySQL is stopped" "$(run wl_cli db)" "wendlor: Start MySQL first.
rc=1"
if [ "$(wl_api GET /api/state | jq -r '.modules[] | select(.id=="mysql") | .status')" = missing ]; then
  echo "MariaDB isn't installed; the rest needs it"
  wl_quit
  exit 0
fi
out=$(run wl_cli start mysql)
[ "$out" = "MySQL    running
rc=0" ] || { fail "MySQL did not start: $out"; wl_quit; exit 1; }
expect_eq "db create" "$(run wl_cli db create shop)" "rc=0"
expect_eq "hostile name refused" "$(run wl_cli db create 'a;b')" \
  "wendlor: database names can use letters, numbers and _ only
rc=1"
printf 'CREATE TABLE t (id INT PRIMARY KEY, note TEXT);\nINSERT INTO t VALUES (1, NULL), (2, "two\\nlines");\n' > "$T/dump.sql"
expect_eq "db import" "$(run wl_cli db import shop "$T/dump.sql")" "rc=0"
expect_eq "db sql" "$(run wl_cli db sql shop 'SELECT id, note FROM t ORDER BY id;' SELECT 7 AS n)" "id  note
1   NULL
2   two lines
(2 rows)

n
7
(1 rows)

rc=0"
expect_eq "db tables" "$(wl_cli db tables shop | awk '{print $1, $NF}')" "TABLE ENGINE
t InnoDB"
expect_eq "db list row" "$(run wl_cli db list | grep '^shop ' | awk '{print $1, $2}')" "shop 1"
expect_eq "db sql error after the sets" "$(run wl_cli db query shop 'SELECT 1 AS a; SELECT * FROM nope')" "a
1
(1 rows)

wendlor: ERROR 1146 (42S02) at line 1: Table 'shop.nope' doesn't exist
rc=1"
# A dump read through a pipe has no size ahead; all of it must still arrive.
piped=$(printf 'INSERT INTO t VALUES (3, "piped");\nINSERT INTO t VALUES (4, "too");\n' | run wl_cli db import shop /dev/stdin)
expect_eq "db import from a pipe" "$piped" "rc=0"
expect_eq "db import through process substitution" \
  "$(run wl_cli db import shop <(echo 'INSERT INTO t VALUES (5, "sub");'))" "rc=0"
expect_eq "piped rows arrived" "$(wl_cli db query shop 'SELECT COUNT(*) AS n FROM t WHERE id > 2' | sed -n 2p)" "3"
expect_eq "a failing piped import fails" "$(echo 'garbage;' | run wl_cli db import shop /dev/stdin | tail -1)" "rc=1"
out=$(run wl_cli db backup shop)
expect_true "db backup names its file" "[[ \"$out\" == 'Saved: '*'
rc=0' ]] && [ -s \"\$(echo \"$out\" | head -1 | cut -c8-)\" ]"
expect_eq "db drop declined from a pipe" "$(echo n | run wl_cli db drop shop)" \
  "Delete the database shop and everything in it? [y/N] rc=0"
expect_eq "db drop shop -y" "$(run wl_cli db drop shop -y </dev/null)" "rc=0"
expect_eq "gone" "$(run wl_cli db list | grep -c '^shop ')" "0"
wl_cli stop mysql >/dev/null 2>&1
wl_quit
