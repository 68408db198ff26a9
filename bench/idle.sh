#!/usr/bin/env bash
# What a panel costs in the background: its CPU share (of one core) and
# resident memory, first with no page open, then while a client polls
# `state` once a second over one kept-alive connection as the page does.
# Target: under 0.2 % of a core with no page open.
source "$(dirname "$0")/lib.sh"
SECS=${SECS:-30}
wl_setup
wl_start
sleep 5  # start-up work (version probes, first monitor passes) is over

share() {  # share CPU_BEFORE CPU_AFTER SECONDS: per cent of one core
  awk -v a="$1" -v b="$2" -v s="$3" 'BEGIN { printf "%.2f", (b - a) / s * 100 }'
}

c0=$(cpu_seconds "$PANEL_PID")
sleep "$SECS"
c1=$(cpu_seconds "$PANEL_PID")
echo "idle, no page:   $(share "$c0" "$c1" "$SECS") % of a core, $(rss_mb "$PANEL_PID") MB resident"

c0=$(cpu_seconds "$PANEL_PID")
/usr/bin/python3 - "$ADDR" "$TOKEN" "$SECS" <<'PY'
import http.client, json, sys, time
addr, token, secs = sys.argv[1], sys.argv[2], int(sys.argv[3])
host, port = addr.split(':')
conn = http.client.HTTPConnection(host, int(port))
last, end = 0, time.monotonic() + secs
while time.monotonic() < end:
    conn.request('GET', '/api/state?since=%d' % last, headers={'X-WL-Token': token})
    s = json.loads(conn.getresponse().read())
    for e in s['logs']:
        last = max(last, e['id'])
    time.sleep(1)
PY
c1=$(cpu_seconds "$PANEL_PID")
echo "page polling:    $(share "$c0" "$c1" "$SECS") % of a core, $(rss_mb "$PANEL_PID") MB resident"
echo "processes on this computer: $(ls -d /proc/[0-9]* | wc -l)"
wl_quit
