#!/bin/bash
# The log a failed start points to, against the real panel and servers: the
# log that holds the reason, which `wendlor logs` then shows. A busy port and
# PostgreSQL under root are refused by the panel before the server runs, so
# only the activity log knows why.
source "$(dirname "$0")/../lib.sh"
wl_setup
HOLDER=
trap '[ -n "$HOLDER" ] && wl_kill "$HOLDER"; wl_end_background; wl_cleanup' EXIT
run() { "$@" 2>&1; echo "rc=$?"; }
hinted() { sed -n 's/.*See: wendlor logs //p' <<< "$1"; }
wl_start
status_of() { wl_api GET /api/state | jq -r --arg id "$1" '.modules[] | select(.id==$id) | .status'; }
if [ "$(status_of apache)" = missing ] || [ "$(status_of mysql)" = missing ]; then
  echo "Apache or MariaDB isn't installed; nothing to test here"
  wl_quit
  exit 0
fi
MYSQL_PORT=$(jq -r .mysqlPort "$ROOT/wendlor.json")

# --- MariaDB's port held by another program while Apache starts ---
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
open(sys.argv[2], "w").close()
time.sleep(600)' "$MYSQL_PORT" "$T/held" &
HOLDER=$!
wl_wait_for "[ -e '$T/held' ]" || fail "the port holder is listening"
# The command reports as soon as MariaDB is found stopped, 3 s after the
# request, whatever Apache is doing then; Apache is started first so that
# its line doesn't hang on how long a start takes on a busy machine.
expect_eq "Apache starts first" "$(run wl_cli start apache)" "Apache   running
rc=0"
out=$(run wl_cli start)
expect_eq "start with MariaDB's port held" "$out" "Apache   running
MySQL    stopped
wendlor: MySQL is stopped. See: wendlor logs panel
rc=1"
expect_contains "that log shows the reason" "$(wl_cli logs "$(hinted "$out")")" \
  "Port $MYSQL_PORT is already in use by"
expect_not_contains "MariaDB's own log doesn't" "$(wl_cli logs mysql-error)" "already in use"
wl_kill "$HOLDER"
wait "$HOLDER" 2>/dev/null
HOLDER=

# --- PostgreSQL refuses to run as root ---
if [ "$(id -u)" = 0 ] && [ "$(status_of postgres)" != missing ]; then
  out=$(run wl_cli start postgres)
  expect_eq "PostgreSQL as root" "$out" "PostgreSQL stopped
wendlor: PostgreSQL is stopped. See: wendlor logs panel
rc=1"
  expect_contains "that log shows the reason" "$(wl_cli logs "$(hinted "$out")")" "PostgreSQL doesn't run as root"
fi

wl_cli stop apache >/dev/null 2>&1
wl_quit
