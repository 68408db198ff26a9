#!/usr/bin/env bash
# A console query of 5,000,000 rows through the panel beside psql -c with
# FETCH_COUNT in the same run: time, and the panel's peak memory before and
# after (it should stay flat: rows past the cap are dropped as they arrive).
# Run by hand as root: bash bench/pg_console.sh (uses build/wendlor-panel).
source "$(dirname "$0")/../tests/lib.sh"
wl_setup
source "$(dirname "$0")/../tests/databases/pg_lib.sh"
Q='SELECT g, md5(g::text) FROM generate_series(1,5000000) g'
wl_start_as "$PG_USER"
pg_start
peak() { awk '/VmHWM/ {print $2}' "/proc/$PANEL_PID/status"; }
wl_api POST /api/pg/sql '{"sql":"SELECT 1"}' >/dev/null
BEFORE=$(peak)
for i in 1 2 3; do
  S=$(date +%s%N)
  OUT=$(wl_api POST /api/pg/sql "$(jq -nc --arg s "$Q" '{sql: $s}')")
  E=$(date +%s%N)
  echo "panel run $i: $(( (E - S) / 1000000 )) ms, rows kept $(echo "$OUT" | jq '.sets[0].rows | length'), more $(echo "$OUT" | jq '.sets[0].more'), panel peak RSS $(peak) kB (before: $BEFORE kB)"
done
for i in 1 2 3; do
  /usr/bin/time -f "psql FETCH_COUNT=1000 run $i: %e s, peak RSS %M kB" \
    "$BIN/psql" -X -q -h 127.0.0.1 -p "$P" -U postgres -v FETCH_COUNT=1000 -c "$Q" >/dev/null
done
wl_quit
