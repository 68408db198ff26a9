#!/usr/bin/env bash
# Start-up and shutdown: the files and lines of a start, the single instance,
# the launcher with its detached background panel, and the ways to quit.
source "$(dirname "$0")/../lib.sh"
wl_setup

mode_of() { stat -c %a "$1"; }

# Under root, another account (wendlortest) looks for the run token in every
# file of the root folder and HOME it can read. A file of the test's that it
# may read holds the token too, so the search is seen to work: it must be the
# only one found.
token_readable_by_others() {
  [ "$(id -u)" = 0 ] || return 0
  bash "$(dirname "$0")/../../scripts/test-user.sh" >/dev/null
  printf '%s\n' "$TOKEN" > "$HOME/readable-by-all"
  chmod 644 "$HOME/readable-by-all"
  local found
  found=$(setpriv --reuid=wendlortest --regid=wendlortest --init-groups grep -rlF -- "$TOKEN" "$ROOT" "$HOME" 2>/dev/null)
  rm -f "$HOME/readable-by-all"
  expect_eq "files another account can read that hold the token $1" "$found" "$HOME/readable-by-all"
}

# A log an earlier version left readable by all, and a console log the
# command-line client made so for a panel it started.
mkdir -p "$ROOT/logs"
echo "an older line" > "$ROOT/logs/panel.log"
: > "$ROOT/logs/panel-console.log"
chmod 644 "$ROOT/logs/panel.log" "$ROOT/logs/panel-console.log"

# Foreground start: address file, lock and log with mode 0600, the start line.
export WENDLOR_DEBUG=1
wl_start
expect_eq "address file mode" "$(mode_of "$ROOT/.panel-url")" 600
expect_eq "lock file mode" "$(mode_of "$ROOT/.panel.lock")" 600
expect_eq "log file mode" "$(mode_of "$ROOT/logs/panel.log")" 600
expect_eq "log kept its older lines" "$(head -n 1 "$ROOT/logs/panel.log")" "an older line"
expect_eq "console log closed at start" "$(mode_of "$ROOT/logs/panel-console.log")" 600
token_readable_by_others "in the foreground"
expect_eq "address form" "$(echo "$URL" | grep -cE '^http://127\.0\.0\.1:[0-9]+/\?t=[0-9a-f]{32}$')" 1
expect_contains "printed address" "$(cat "$T/panel.out")" "Wendlor Panel UI: $URL"
log=$(cat "$ROOT/logs/panel.log")
expect_contains "start line" "$log" "[panel] info    Wendlor Panel 1.0.0 started in $ROOT"
expect_contains "debug line" "$log" "Debug: panel UI at $URL"
unset WENDLOR_DEBUG

# A second foreground start finds the lock held and ends at once with status 0.
"$WENDLOR_BIN" > "$T/second.out" 2>&1
expect_eq "second start status" "$?" 0
expect_eq "second start served nothing" "$(grep -c 'started in' "$ROOT/logs/panel.log")" 1

# Each terminating signal ends the wait and runs the exit sequence.
for sig in INT TERM HUP; do
  kill -$sig "$PANEL_PID"
  wait "$PANEL_PID"
  expect_eq "exit status after SIG$sig" "$?" 0
  expect_eq "closed line after SIG$sig" "$(tail -1 "$ROOT/logs/panel.log" | sed 's/^.*\] //')" "info    Wendlor Panel closed."
  expect_true "no address file after SIG$sig" "[ ! -e '$ROOT/.panel-url' ]"
  wl_start
done
wl_quit
expect_eq "closed after quit" "$(tail -1 "$ROOT/logs/panel.log" | sed 's/^.*\] //')" "info    Wendlor Panel closed."
expect_true "no address file after quit" "[ ! -e '$ROOT/.panel-url' ]"

# With the lock held and no address file, a foreground start exits silently.
flock -n "$ROOT/.panel.lock" sh -c ': > "$0"; exec sleep 600' "$T/held" &
holder=$!
wl_wait_for "[ -e '$T/held' ]" || fail "the lock is held"
out=$("$WENDLOR_BIN" 2>&1); rc=$?
expect_eq "held lock status" "$rc" 0
expect_eq "held lock silent" "$out" ""
# A launcher in the same state says the panel is starting.
out=$(env -u WENDLOR_FOREGROUND "$WENDLOR_BIN" 2>&1)
expect_eq "launcher while starting" "$out" "Wendlor Panel: Wendlor Panel is starting. Try again in a moment."
pkill -P $holder; kill $holder 2>/dev/null; wait $holder 2>/dev/null

# The launcher removes a stale address file, starts a detached --serve panel and waits for it.
# The serving panel's output goes to the console log, made readable by all
# again here as an earlier version left it.
echo "http://127.0.0.1:1/?t=stale" > "$ROOT/.panel-url"
: > "$ROOT/logs/panel-console.log"
chmod 644 "$ROOT/logs/panel-console.log"
WENDLOR_DEBUG=1 env -u WENDLOR_FOREGROUND "$WENDLOR_BIN"
expect_eq "launcher status" "$?" 0
URL=$(tr -d '\n' < "$ROOT/.panel-url")
expect_not_contains "fresh address" "$URL" "stale"
TOKEN=${URL##*t=}; ADDR=${URL#http://}; ADDR=${ADDR%%/*}
expect_eq "console log mode" "$(mode_of "$ROOT/logs/panel-console.log")" 600
token_readable_by_others "from the launcher"
# Other tests may run background panels of their own at the same time: only
# those of this root folder count.
our_panels() {
  local pid
  for pid in $(pgrep -f -- "$WENDLOR_BIN --serve"); do
    tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qxF "WENDLOR_ROOT=$ROOT" && echo "$pid"
  done
}
bg=$(our_panels | head -1)
expect_true "background panel runs" "[ -n '$bg' ]"
expect_eq "background panel has its own session" "$(ps -o sid= -p "$bg" | tr -d ' ')" "$bg"
expect_contains "console log exists" "$(ls "$ROOT/logs")" "panel-console.log"
# A second launch with the panel running opens a window (none here) and exits.
env -u WENDLOR_FOREGROUND "$WENDLOR_BIN"
expect_eq "second launch status" "$?" 0
expect_eq "still one panel" "$(our_panels | wc -l)" 1
PANEL_PID=$bg
wl_quit
expect_true "background panel ended" "! kill -0 $bg"

# The settings file may be broken: the panel still starts and says why.
echo '{"apachePort": "x"' > "$ROOT/wendlor.json"
wl_start
expect_contains "broken settings warning" "$(wl_log_lines)" "panel warn wendlor.json could not be read, using defaults: "
expect_not_contains "warning not in file" "$(cat "$ROOT/logs/panel.log")" "could not be read"
wl_quit
