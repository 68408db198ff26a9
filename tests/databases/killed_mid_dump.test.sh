#!/usr/bin/env bash
# A panel killed with SIGKILL in the middle of a database backup takes its
# mariadb-dump with it, and the half-written dump it leaves is gone once the
# panel starts again. The dump is held mid-way by another client's table
# lock, as a busy writer would hold it, so the kill always lands while it runs.
source "$(dirname "$0")/../lib.sh"
wl_setup
export WAIT_SECS=90
P=$(jq -r .mysqlPort "$ROOT/wendlor.json")
sql() { MYSQL_PWD= mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$P" -u root -N -B -e "$1"; }
LOCKER=
CURL=
end_helpers() {
  [ -n "$LOCKER" ] && kill -9 "$LOCKER" 2>/dev/null
  [ -n "$CURL" ] && kill -9 "$CURL" 2>/dev/null
  wait 2>/dev/null
}
trap 'end_helpers; wl_cleanup' EXIT

# The PID of this test's mariadb-dump of the database `big`, found by its
# command line (its port is this test's own).
dump_pid() {
  local f args
  for f in /proc/[0-9]*/cmdline; do
    args=$(tr '\0' ' ' 2>/dev/null < "$f") || continue
    if [[ "$args" == *mariadb-dump*" -P $P "*" big "* ]]; then
      f=${f#/proc/}
      echo "${f%/cmdline}"
      return 0
    fi
  done
  return 1
}

wl_start
wl_api POST /api/module/mysql/start '{}' >/dev/null
# A first start makes the data folder first: on a loaded machine that takes a while.
WAIT_SECS=$WL_MYSQL_START_SECS wl_wait_log "MySQL is running" ||
  { fail "MySQL did not start: $(grep -F '[mysql]' "$ROOT/logs/panel.log" | tail -n 8)"; exit 1; }
sql "CREATE DATABASE big; CREATE TABLE big.t (v INT); INSERT INTO big.t VALUES (1)"

# Another client holds the table; the dump waits for it for as long as it's held.
MYSQL_PWD= mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$P" -u root \
  -e "LOCK TABLES big.t WRITE; SELECT SLEEP(600)" >/dev/null 2>&1 &
LOCKER=$!
wl_wait_for "sql \"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(600)%'\" | grep -qx 1" ||
  { fail "waiting for the other client to hold the table"; exit 1; }

curl -s -m 300 -X POST -H "X-WL-Token: $TOKEN" -H 'Content-Type: application/json' \
  --data-binary '{"Action":"backup","Name":"big"}' "http://$ADDR/api/db" >/dev/null 2>&1 &
CURL=$!
wl_wait_for dump_pid || { fail "waiting for the backup's mariadb-dump to start"; exit 1; }
DUMP=$(dump_pid)
wl_wait_for "ls -A '$ROOT/backups/databases' | grep -q '^\.big-.*\.sql\.part-'" ||
  fail "waiting for the dump's temporary file"

kill -9 "$PANEL_PID"
wait "$PANEL_PID" 2>/dev/null
PANEL_PID=
WAIT_SECS=20 wl_wait_for "! kill -0 $DUMP" || fail "mariadb-dump ($DUMP) still runs 20 s after the panel was killed"
expect_eq "the database server keeps running" "$(sql 'SELECT 1')" 1

# The next start clears the half-written dump; the folder itself stays.
wl_start
expect_eq "no half-written dump after the next start" "$(ls -A "$ROOT/backups/databases")" ""
wl_quit
