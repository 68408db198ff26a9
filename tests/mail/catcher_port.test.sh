#!/usr/bin/env bash
# A catcher port held by another program: the panel names the holder once in
# the activity log and keeps running without the catcher.
source "$(dirname "$0")/../lib.sh"

wl_setup '"mailCatcher": true'
PORT=$(jq .smtpPort "$ROOT/wendlor.json")
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
print("ready", flush=True); time.sleep(120)' "$PORT" > "$T/holder.out" &
HOLDER=$!
wl_wait_for "grep -q ready '$T/holder.out'"

wl_start
want="Port $PORT is already in use by python3 (PID $HOLDER). Pick another mail catcher port in Settings."
expect_true "the busy port is logged" "WAIT_SECS=10 wl_wait_for \"grep -qF -- '[mail] warn    $want' '$ROOT/logs/panel.log'\""
expect_eq "logged once" "$(grep -cF -- "$want" "$ROOT/logs/panel.log")" "1"
wl_api GET /api/state > /dev/null
expect_eq "the panel still answers" "$STATUS" "200"
wl_quit
kill "$HOLDER"
wait "$HOLDER" 2>/dev/null || true
