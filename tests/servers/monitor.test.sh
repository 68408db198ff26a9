#!/usr/bin/env bash
# The monitor and the module actions through the API: a process holding a
# module's marker path is that module running; killed, it is reported once.
source "$(dirname "$0")/../lib.sh"
wl_setup
wl_start

status_of() { wl_api GET /api/state | jq -r --arg id "$1" '.modules[] | select(.id==$id) | .status'; }

# A stand-in for Redis: a process of Redis's account (the worker's under a
# root panel) whose command line holds config/redis.conf. The state shows
# what the monitor's last pass found, so once it shows the stand-in running,
# the monitor has seen it.
mkdir -p "$ROOT/config"
redis_account=
[ "$(id -u)" = 0 ] && redis_account=www-data
wl_as_account "$redis_account" /usr/bin/python3 -c 'import time; time.sleep(60)' "$ROOT/config/redis.conf"
fake=$BG
expect_true "the stand-in is seen as Redis running" "wl_wait_for '[ \"\$(status_of redis)\" = running ]'"
echo "oops" > "$ROOT/logs/redis.log"
kill -9 $fake; wait $fake 2>/dev/null
expect_true "stopped by itself" "wl_wait_log 'Redis stopped by itself.'"
expect_contains "error log tail" "$(cat "$ROOT/logs/panel.log")" "[redis] error     oops"
# Later passes say nothing more.
expect_true "a monitor pass after the report" wl_monitor_pass
expect_eq "reported once" "$(grep -c 'Redis stopped by itself.' "$ROOT/logs/panel.log")" 1

# Start actions answer at once; a busy port is named with its owner.
port=$(jq -r .apachePort "$ROOT/wendlor.json")
expect_eq "module action answers" "$(wl_api POST /api/module/apache/start)" '{"ok":true}'
expect_eq "stop of a stopped server" "$(wl_api POST /api/module/redis/stop)" '{"ok":true}'
expect_eq "stopall" "$(wl_api POST /api/stopall)" '{"ok":true}'
sleep 1
expect_not_contains "nothing to stop says nothing" "$(cat "$ROOT/logs/panel.log")" "Stopping Redis"
expect_eq "ports answer" "$(wl_api GET /api/ports | jq -r 'type')" "array"

# A start or stop that ended stays done: while the command runs, the state is
# read without pause, and no read goes back to where the server came from
# (a monitor pass begun before the end used to finish after it). Fast
# starters show it best; each is started and stopped a few times.
# Runs the command while watching the module's status: the command's output
# goes to $T/cmd, the statuses read meanwhile, repeats dropped, to $T/seen.
watch_during() {
  local id=$1 watcher
  shift
  rm -f "$T/watch.stop"
  ( while [ ! -e "$T/watch.stop" ]; do status_of "$id"; done | uniq | tr '\n' ' ' > "$T/seen" ) &
  watcher=$!
  "$@" > "$T/cmd" 2>&1
  touch "$T/watch.stop"
  wait "$watcher"
}
# The Apache started above may have turned the stop away while starting.
WAIT_SECS=60 wl_wait_for '[[ "$(status_of apache)" =~ ^(running|stopped|missing)$ ]]' || fail "Apache settles"
for id in redis apache; do
  [ "$(status_of "$id")" = missing ] && { echo "$id isn't installed; its rounds are skipped"; continue; }
  wl_cli stop "$id" >/dev/null 2>&1
  for round in 1 2 3; do
    watch_during "$id" wl_cli start "$id"
    expect_contains "$id start $round: the command" "$(cat "$T/cmd")" " running"
    expect_true "$id start $round: no stopped once starting: $(cat "$T/seen")" "! grep -q 'starting.* stopped' '$T/seen'"
    watch_during "$id" wl_cli stop "$id"
    expect_contains "$id stop $round: the command" "$(cat "$T/cmd")" " stopped"
    expect_true "$id stop $round: no running once stopping: $(cat "$T/seen")" "! grep -q 'stopping.* running' '$T/seen'"
  done
done
wl_quit
