# The stand-in panel of the client's tests (fake_panel.py), for tests that
# have sourced tests/lib.sh and called wl_setup.
FAKE_PID=
fake_stop() {
  [ -n "$FAKE_PID" ] && wl_kill "$FAKE_PID" && wait "$FAKE_PID" 2>/dev/null
  FAKE_PID=
}
trap 'fake_stop; wl_end_background; wl_cleanup' EXIT
# fake_start SCENARIO [TOKEN-IN-ADDRESS]: serves the scenario (one stand-in
# for the whole test, which reads each new scenario afresh) and points the
# root folder's address file at it.
GEN=0
fake_start() {
  GEN=$((GEN + 1))
  printf '%s' "${1%\}}, \"generation\": $GEN}" > "$T/scenario.json"
  : > "$T/requests.log"
  if [ -z "$FAKE_PID" ]; then
    /usr/bin/python3 "$(dirname "$0")/fake_panel.py" "$T/scenario.json" "$T/port" "$T/requests.log" &
    FAKE_PID=$!
    wl_wait_for "[ -s '$T/port' ]" || { fail "the stand-in panel is listening"; exit 1; }
    PORT=$(cat "$T/port")
  fi
  echo "http://127.0.0.1:$PORT/?t=${2-tok}" > "$ROOT/.panel-url"
}
requests() { jq -r '"\(.method) \(.path)"' "$T/requests.log"; }
# Now on the clock of the request log's moments (the monotonic clock).
fake_now() { /usr/bin/python3 -c 'import time; print(time.monotonic())'; }
# answer STATUS JSON-TEXT: one canned answer of a scenario.
answer() { jq -cn --argjson s "$1" --arg b "$2" '{status: $s, body: $b}'; }
# The body of the Nth request (1 = first) to METHOD PATH.
request_body() { jq -r --arg m "$1" --arg p "$2" 'select(.method==$m and .path==$p) | .body' "$T/requests.log" | sed -n "${3:-1}p"; }
