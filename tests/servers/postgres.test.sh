#!/usr/bin/env bash
# PostgreSQL from the root folder: it refuses root; run as a normal user it
# gets a data folder for its major version (created once), warns about another
# version's folder, listens on 127.0.0.1 only even with allowLan on, clears a
# stale pid file, stops cleanly and is reported when killed from outside.
source "$(dirname "$0")/../lib.sh"
wl_setup '"allowLan": true'
export WAIT_SECS=60
USER_NAME=$(bash "$(dirname "$0")/../../scripts/test-user.sh")
P=$(jq -r .pgPort "$ROOT/wendlor.json")
BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
MAJOR=$(basename "$(dirname "$BIN")")
DATA=$ROOT/data/postgres/$MAJOR
NEWER=$((MAJOR + 1))
psql_tcp() { "$BIN/psql" -X -h 127.0.0.1 -p "$P" -U postgres -d postgres -Atc "$1"; }
pg_lines() { wl_new_log | grep -F '[postgres]'; }
act() { wl_mark_log; wl_api POST "/api/module/postgres/$1" '{}' >/dev/null; wl_wait_new_log "$2"; }
RUNNING="[postgres] ok      PostgreSQL is running on 127.0.0.1:$P (user postgres, no password from this computer)."
OTHER="[postgres] warn    Databases from PostgreSQL $NEWER are kept in data/postgres/$NEWER. Move them with pg_dump if you need them in $MAJOR."

wl_start
expect_true "refuses root" "act start \"doesn't run as root\""
expect_eq "refusal" "$(pg_lines)" \
  "[postgres] error   PostgreSQL doesn't run as root. Open Wendlor Panel as your normal user."
expect_true "nothing made" "[ ! -e '$ROOT/data/postgres' ]"
wl_quit

# Folders of an older and a newer major version; the newer one is named.
for v in $((MAJOR - 1)) "$NEWER"; do
  mkdir -p "$ROOT/data/postgres/$v" && echo "$v" > "$ROOT/data/postgres/$v/PG_VERSION"
done
wl_start_as "$USER_NAME"
expect_true "first start answers" "act start 'PostgreSQL is running'"
expect_eq "first start's lines" "$(pg_lines)" \
"[postgres] info    Creating the PostgreSQL $MAJOR database folder (once)…
$OTHER
[postgres] info    Starting PostgreSQL $MAJOR on port $P…
$RUNNING"
expect_eq "data folder of this major" "$(cat "$DATA/PG_VERSION")" "$MAJOR"
expect_eq "runs as the user" "$(ps -o user= -p "$(pgrep -f -- "-D $DATA")")" "$USER_NAME"
expect_eq "TCP, user postgres without password" "$(psql_tcp 'SELECT current_user')" "postgres"
expect_eq "socket in the root's tmp" \
  "$("$BIN/psql" -X -h "$ROOT/tmp" -p "$P" -U postgres -d postgres -Atc 'SHOW unix_socket_directories')" "$ROOT/tmp"
expect_eq "listens on loopback only" "$(ss -ltnH "sport = :$P" | awk '{print $4}' | sort -u)" "127.0.0.1:$P"
psql_tcp "CREATE TABLE kept (v text); INSERT INTO kept VALUES ('yes')" >/dev/null

expect_true "stops" "act stop 'PostgreSQL stopped.'"
expect_true "stopped cleanly by pg_ctl" "grep -q 'received fast shutdown request' '$ROOT/logs/postgres_console.log'"
expect_eq "nothing left" "$(pgrep -f -- "$ROOT/data/postgres")" ""

# A pid file left by a crash whose PID now names another live process of the
# user would block the start; the panel clears it.
setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --clear-groups sleep 120 &
SLEEPER=$!
printf '%s\n%s\n' "$SLEEPER" "$DATA" > "$DATA/postmaster.pid"
chown "$USER_NAME" "$DATA/postmaster.pid"
expect_true "second start answers" "act start 'PostgreSQL is running'"
kill "$SLEEPER"
expect_eq "second start's lines" "$(pg_lines)" \
"$OTHER
[postgres] info    Starting PostgreSQL $MAJOR on port $P…
$RUNNING"
expect_eq "data kept" "$(psql_tcp 'SELECT v FROM kept')" "yes"

PM=$(pgrep -f -- "-D $DATA")
CHILDREN=$(pgrep -P "$PM" | tr '\n' ' ')
wl_mark_log
kill -9 "$PM"
expect_true "killed from outside is noticed" "wl_wait_new_log 'PostgreSQL stopped by itself.'"
expect_true "a monitor pass after the notice" wl_monitor_pass
expect_eq "noticed once" "$(pg_lines | grep -c 'stopped by itself')" 1
# Its children notice the loss of their parent and end by themselves.
# (In a subshell: the check is evaluated in this shell, where exit would end the test.)
expect_true "children gone" "wl_wait_for '( for c in $CHILDREN; do kill -0 \$c && exit 1; done; exit 0 )'"
wl_quit
