#!/usr/bin/env bash
# Caught mail that costs far more to read than its size, each message filed
# through the sendmail mode (as PHP's mail() files it) into a fresh root and
# opened through the mail endpoint of a panel started for it alone: a 1 MB
# Subject of encoded words that fail to decode, 64,000 nested multiparts,
# 500,000 envelope recipients beside a 4 MB To, 25 MB of empty parts, a
# million header lines and 200 parts of 20,000 header lines each; then the
# first mail list over ten 250 KB such Subjects, and opening a message beside
# 80,000 read marks with the state poll after it. For each: the time of the
# request (and the panel's CPU time in it), how far the panel's resident
# memory peaked above what it held before it (VmHWM after clear_refs), and
# how much more it still holds a moment after the answer. Target: each
# request well under a second, the peak under three times the message's size,
# and little of it held afterwards.
# A request that takes longer than TIMEOUT seconds (60) is reported as
# "over" that and its panel is killed, so an old build can be measured too.
# Usage: bench/mail_hostile.sh [build folder] (default: this tree's build)
source "$(dirname "$0")/lib.sh"
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
WENDLOR_BIN=$build/wendlor-panel
TIMEOUT=${TIMEOUT:-60}
[ -x "$WENDLOR_BIN" ] || { echo "no panel at $WENDLOR_BIN"; exit 1; }

wl_setup
SETTINGS=$ROOT/wendlor.json
mkdir -p "$T/msgs"
/usr/bin/python3 - "$T/msgs" <<'PY'
import os, sys
d = sys.argv[1]
def put(name, head, body=""):
    with open(os.path.join(d, name), "w") as f:
        f.write("From: app@example.test\r\nTo: dev@example.test\r\n" + head + "\r\n" + body)

# Every candidate word finds the one "?=" at the very end and fails to decode.
put("subject.eml", "Subject: " + "=?c?B?X" * 150000 + "?=\r\n", "hi\r\n")
nested, closing = [], []
for i in range(64000):
    nested.append("--b%d\r\nContent-Type: multipart/mixed; boundary=b%d\r\n\r\n" % (i, i + 1))
    closing.append("\r\n--b%d--" % i)
put("nested.eml", "Content-Type: multipart/mixed; boundary=b0\r\n",
    "".join(nested) + "--b64000\r\n\r\ninnermost\r\n--b64000--" + "".join(reversed(closing)) + "\r\n")
rcpts = ", ".join("u%d@x" % i for i in range(500000))
with open(os.path.join(d, "bcc.eml"), "w") as f:
    f.write("X-Wendlor-Envelope-To: " + rcpts + ", hidden@x\r\nFrom: app@example.test\r\nTo: " + rcpts +
            "\r\nSubject: many\r\n\r\nhi\r\n")
parts = "--b\r\n\r\n" * ((25000000 - 60) // 7)
put("parts.eml", "Content-Type: multipart/mixed; boundary=b\r\n", parts + "--b--\r\n")
put("headers.eml", "X-H: v\r\n" * 1000000 + "Subject: long header\r\n", "hi\r\n")
put("fatparts.eml", "Content-Type: multipart/mixed; boundary=b\r\n",
    ("--b\r\n" + "X: v\r\n" * 20000 + "Content-Type: text/plain\r\n\r\npart\r\n") * 200 + "--b--\r\n")
for i in range(10):
    put("list%d.eml" % i, "Subject: " + "=?c?B?X" * 35000 + "?=\r\n", "hi\r\n")
put("plain.eml", "Subject: plain\r\n", "hi\r\n")
PY

peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$PANEL_PID/status"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$PANEL_PID/status"; }

# A fresh root whose mail folder holds the given messages, filed through the
# sendmail mode, and a panel started on it.
start_with() {
  ROOT=$T/r$RANDOM$RANDOM
  mkdir -p "$ROOT"
  cp "$SETTINGS" "$ROOT/wendlor.json"
  export WENDLOR_ROOT=$ROOT
  local m
  for m in "$@"; do "$WENDLOR_BIN" --sendmail --root "$ROOT" < "$T/msgs/$m" || echo "sendmail failed for $m"; done
  wl_start
}

# get PATH: one GET within TIMEOUT; sets SECS ("over N" when cut off) and CODE.
get() {
  local out
  out=$(curl -s -o "$T/answer" --max-time "$TIMEOUT" -w '%{http_code} %{time_total}' -H "X-WL-Token: $TOKEN" \
    "http://$ADDR$1")
  CODE=${out%% *}
  SECS=${out#* }
  [ "$CODE" = 000 ] && SECS="over $TIMEOUT"
}

# measure LABEL PATH MESSAGE_BYTES: the request's time, the peak above the
# memory held before it, and what is still held above that afterwards.
measure() {
  local before cpu
  echo 5 > "/proc/$PANEL_PID/clear_refs"
  before=$(rss_kb)
  cpu=$(cpu_seconds "$PANEL_PID")
  get "$2"
  cpu=$(awk -v a="$cpu" -v b="$(cpu_seconds "$PANEL_PID")" 'BEGIN { printf "%.2f", b - a }')
  sleep 0.3  # the answer arrives before the panel has let go of it
  awk -v l="$1" -v s="$SECS" -v u="$cpu" -v c="$CODE" -v p="$(peak_kb)" -v b="$before" -v a="$(rss_kb)" -v m="$3" 'BEGIN {
    grew = (p - b) / 1024; held = (a - b) / 1024; size = m / 1048576
    printf "%-42s %10s s (CPU %5s s)  HTTP %s  peak +%7.1f MB (%.1fx the %.1f MB message)  held +%6.1f MB\n",
      l, s, u, c, grew, grew / size, size, held }'
}

stop_panel() {
  # A request cut off may still be running: nothing is waited for.
  wl_kill -9 "$PANEL_PID"
  wait "$PANEL_PID" 2>/dev/null
  PANEL_PID=
}

echo "panel: $WENDLOR_BIN (timeout $TIMEOUT s per request)"
for m in subject nested bcc parts headers fatparts; do
  start_with "$m.eml"
  get /api/mail
  ID=$(jq -r '.[0].id' "$T/answer")
  measure "open $m.eml" "/api/mail/$ID" "$(stat -c %s "$T/msgs/$m.eml")"
  stop_panel
done

start_with list{0..9}.eml
measure "first list, ten 250 KB encoded Subjects" /api/mail "$(cat "$T"/msgs/list*.eml | wc -c)"
stop_panel

start_with plain.eml
mkdir -p "$ROOT/mail"
/usr/bin/python3 -c '
import json, sys
ids = {"%019d-%08x" % (1600000000000000000 + i, i): True for i in range(80000)}
open(sys.argv[1], "w").write(json.dumps(ids, separators=(",", ":"), sort_keys=True))' "$ROOT/mail/.read.json"
get /api/mail
ID=$(jq -r '.[0].id' "$T/answer")
get /api/state
measure "open beside 80,000 read marks" "/api/mail/$ID" "$(stat -c %s "$ROOT/mail/.read.json")"
measure "state poll after it" /api/state "$(stat -c %s "$ROOT/mail/.read.json")"
stop_panel
