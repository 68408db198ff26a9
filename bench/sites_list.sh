#!/usr/bin/env bash
# The sites answer with 300 folders in htdocs/ (a mix of kinds): latency of
# GET /api/sites (p50, p99 over 500 requests on one kept-alive connection) and
# the panel's idle CPU with the site watcher running over those sites.
# Run by hand: bash bench/sites_list.sh
source "$(dirname "$0")/../tests/lib.sh"
WENDLOR_BIN=${WENDLOR_BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/wendlor-panel}
wl_setup
H=$ROOT/htdocs
mkdir -p "$H"
for i in $(seq 1 "${SITES:-300}"); do
  d=$H/site$i
  mkdir -p "$d"
  case $((i % 6)) in
    0) echo '<?php' > "$d/index.php" ;;
    1) echo '<p>' > "$d/index.html" ;;
    2) mkdir -p "$d/public" && touch "$d/artisan" && echo '<?php' > "$d/public/index.php" ;;
    3) echo '{"scripts":{"dev":"vite"},"devDependencies":{"vite":"5"}}' > "$d/package.json" ;;
    4) echo '{"scripts":{"start":"node s.js"}}' > "$d/package.json" ;;
    5) ;;
  esac
done
wl_start
sleep 2
/usr/bin/python3 - "$ADDR" "$TOKEN" <<'PY'
import http.client, sys, time
host, port = sys.argv[1].split(':')
c = http.client.HTTPConnection(host, int(port))
times = []
for i in range(520):
    t = time.perf_counter()
    c.request('GET', '/api/sites', headers={'X-WL-Token': sys.argv[2]})
    body = c.getresponse().read()
    if i >= 20:
        times.append((time.perf_counter() - t) * 1000)
times.sort()
n = body.count(b'"name"')
print(f"sites answer ({n} sites, {len(body)} bytes): "
      f"p50 {times[len(times)//2]:.2f} ms, p99 {times[int(len(times)*0.99)]:.2f} ms")
PY
ticks() { awk '{print $14 + $15}' "/proc/$PANEL_PID/stat"; }
HZ=$(getconf CLK_TCK)
SECS=${IDLE_SECS:-30}
before=$(ticks)
sleep "$SECS"
after=$(ticks)
awk -v n="${SITES:-300}" -v d=$((after - before)) -v hz="$HZ" -v s="$SECS" \
  'BEGIN { printf "idle panel with %d sites over %d s: %.3f %% of a core\n", n, s, 100 * d / hz / s }'
wl_quit
