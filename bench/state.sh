#!/usr/bin/env bash
# The state answer's latency, as the page polls it: `state?since=0` with 50
# sites in htdocs and a full activity log (800 entries), 500 requests over
# one kept-alive connection and 500 over a new connection each. Prints p50
# and p99 of each. Target: p99 under 5 ms on both. A kept-alive p50 near
# 40 ms is the delayed-acknowledgement stall of an answer written in two
# pieces without TCP_NODELAY.
source "$(dirname "$0")/lib.sh"
N=${N:-500}
wl_setup
wl_start
for i in $(seq 1 50); do mkdir -p "$ROOT/htdocs/site$i" && echo "<?php echo $i;" > "$ROOT/htdocs/site$i/index.php"; done
# Every save adds one entry; the ring keeps the newest 800.
SETTINGS=$(wl_api GET /api/state | jq -c .settings)
for _ in $(seq 1 810); do wl_api POST /api/settings "$SETTINGS" >/dev/null; done
sleep 4  # the site watcher has seen the sites
echo "log entries: $(wl_api GET '/api/state?since=0' | jq '.logs | length'), sites: 50, requests: $N each"
/usr/bin/python3 - "$ADDR" "$TOKEN" "$N" <<'PY'
import http.client, sys, time
addr, token, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
host, port = addr.split(':')
path = '/api/state?since=0'
hdr = {'X-WL-Token': token}

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]

def report(name, times):
    print('%-16s p50 %6.2f ms   p99 %6.2f ms' % (name, pct(times, 50) * 1000, pct(times, 99) * 1000))

def one(conn):
    t = time.perf_counter()
    conn.request('GET', path, headers=hdr)
    r = conn.getresponse()
    body = r.read()
    if r.status != 200 or not body:
        sys.exit('state answered %d' % r.status)
    return time.perf_counter() - t

conn = http.client.HTTPConnection(host, int(port))
one(conn)  # warm-up
report('kept-alive', [one(conn) for _ in range(n)])
conn.close()

times = []
for _ in range(n):
    c = http.client.HTTPConnection(host, int(port))
    times.append(one(c))
    c.close()
report('new connection', times)
PY
wl_quit
