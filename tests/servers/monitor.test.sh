#!/usr/bin/env bash
# The monitor and the module actions through the API: a process holding a
# module's marker path is that module running; killed, it is reported once.
source "$(dirname "$0")/../lib.sh"
wl_setup
wl_start

# A stand-in for Redis: any process whose command line holds config/redis.conf.
mkdir -p "$ROOT/config"
/usr/bin/python3 -c 'import time; time.sleep(60)' "$ROOT/config/redis.conf" &
fake=$!
expect_true "seen within a tick" "WAIT_SECS=5 wl_wait_for '[ \"\$(wl_api GET /api/state | jq -r .logs | wc -c)\" -gt 0 ]'"
sleep 1.5
echo "oops" > "$ROOT/logs/redis.log"
kill -9 $fake; wait $fake 2>/dev/null
expect_true "stopped by itself" "WAIT_SECS=5 wl_wait_log 'Redis stopped by itself.'"
sleep 2.5
expect_eq "reported once" "$(grep -c 'Redis stopped by itself.' "$ROOT/logs/panel.log")" 1
expect_contains "error log tail" "$(cat "$ROOT/logs/panel.log")" "[redis] error     oops"

# Start actions answer at once; a busy port is named with its owner.
port=$(jq -r .apachePort "$ROOT/wendlor.json")
expect_eq "module action answers" "$(wl_api POST /api/module/apache/start)" '{"ok":true}'
expect_eq "stop of a stopped server" "$(wl_api POST /api/module/redis/stop)" '{"ok":true}'
expect_eq "stopall" "$(wl_api POST /api/stopall)" '{"ok":true}'
sleep 1
expect_not_contains "nothing to stop says nothing" "$(cat "$ROOT/logs/panel.log")" "Stopping Redis"
expect_eq "ports answer" "$(wl_api GET /api/ports | jq -r 'type')" "array"
wl_quit
