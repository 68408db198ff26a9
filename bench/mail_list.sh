#!/usr/bin/env bash
# The mail list with many caught messages: files N messages (default 20000)
# straight into a fresh root's mail folder, starts the built panel on it and
# measures the first answer of the list, then its p50/p99 over repeated polls,
# the state answer's p50/p99 over one kept-alive connection and over new
# connections (its mailUnread is the mail part of it), and the idle
# panel's CPU share and resident memory; then the same for an empty mail
# folder in the same run, for comparison. Run by hand: bench/mail_list.sh [N]
set -eu
N=${1:-20000}
BIN=${WENDLOR_BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/wendlor-panel}
T=$(mktemp -d /tmp/wlbench.XXXXXX)
PID=
cleanup() { [ -n "$PID" ] && kill "$PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
free_port() { /usr/bin/python3 "$(dirname "$0")/../tests/free_port.py"; }
# bench COUNT: one panel over COUNT caught messages.
bench() {
local n=$1 ROOT=$T/r$1
mkdir -p "$ROOT/mail" "$T/home"
cat > "$ROOT/wendlor.json" <<JSON
{"checkUpdates": false, "autoUpdate": false, "mailCatcher": false, "apachePort": $(free_port),
 "httpsPort": $(free_port), "mysqlPort": $(free_port), "nginxPort": $(free_port), "nginxHttpsPort": $(free_port),
 "redisPort": $(free_port), "pgPort": $(free_port), "smtpPort": $(free_port)}
JSON

/usr/bin/python3 - "$ROOT/mail" "$n" <<'PY'
import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
base = time.time_ns() - n * 1000
for i in range(n):
    body = ("X-Wendlor-Envelope-To: user%d@example.org\r\nFrom: Shop <shop@example.com>\r\nTo: user%d@example.org\r\n"
            "Subject: Order %d confirmed\r\nDate: Mon, 2 Jan 2006 15:04:05 -0700\r\nContent-Type: text/plain\r\n\r\n"
            "Thanks for your order.\r\n" % (i, i, i)) + "x" * 2000
    with open(os.path.join(d, "%d-%08x.eml" % (base + i * 1000, i)), "w") as f:
        f.write(body)
PY
# Half of them read, as after a while of use.
/usr/bin/python3 -c '
import json, os, sys
d = sys.argv[1]
ids = sorted(n[:-4] for n in os.listdir(d) if n.endswith(".eml"))[::2]
open(os.path.join(d, ".read.json"), "w").write(json.dumps({i: True for i in ids}, separators=(",", ":"), sort_keys=True))
' "$ROOT/mail"
sleep 2  # let the files' times settle, as they would have long before a poll

WENDLOR_ROOT=$ROOT WENDLOR_FOREGROUND=1 WENDLOR_NO_WINDOW=1 WENDLOR_NO_TRUST=1 HOME=$T/home "$BIN" >"$T/out" 2>&1 &
PID=$!
for _ in $(seq 1 100); do [ -s "$ROOT/.panel-url" ] && break; sleep 0.1; done
URL=$(tr -d '\n' < "$ROOT/.panel-url")

/usr/bin/python3 - "$URL" "$PID" "$n" <<'PY'
import http.client, json, os, sys, time, urllib.parse
url, pid, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
u = urllib.parse.urlparse(url)
token = urllib.parse.parse_qs(u.query)["t"][0]
hdr = {"X-WL-Token": token}

def timed(conn, path, count):
    out = []
    for _ in range(count):
        t = time.perf_counter()
        conn.request("GET", path, headers=hdr)
        r = conn.getresponse()
        body = r.read()
        out.append((time.perf_counter() - t) * 1000)
    return out, body

def timed_fresh(path, count):
    out = []
    for _ in range(count):
        c = http.client.HTTPConnection(u.hostname, u.port)
        out += timed(c, path, 1)[0]
        c.close()
    return out

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]

def cpu_ticks():
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])

def rss_mb():
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024

time.sleep(2)  # the panel reads the summaries once in the background at start
c = http.client.HTTPConnection(u.hostname, u.port)
first, body = timed(c, "/api/mail", 1)
lst = json.loads(body)
print("messages listed: %d (of %d), unread %s" % (len(lst), n, json.loads(timed(c, "/api/state?since=0", 1)[1])["mailUnread"]))
print("mail list, first answer:     %6.1f ms" % first[0])
polls, _ = timed(c, "/api/mail", 30)
print("mail list, kept-alive:       p50 %6.1f ms  p99 %6.1f ms" % (pct(polls, 50), pct(polls, 99)))
fresh = timed_fresh("/api/mail", 30)
print("mail list, new connections:  p50 %6.1f ms  p99 %6.1f ms" % (pct(fresh, 50), pct(fresh, 99)))
st, _ = timed(c, "/api/state?since=0", 300)
print("state, kept-alive:           p50 %6.2f ms  p99 %6.2f ms" % (pct(st, 50), pct(st, 99)))
c.close()
fresh = timed_fresh("/api/state?since=0", 300)
print("state, new connections:      p50 %6.2f ms  p99 %6.2f ms" % (pct(fresh, 50), pct(fresh, 99)))
tick = os.sysconf("SC_CLK_TCK")
time.sleep(3)
a, t0 = cpu_ticks(), time.time()
time.sleep(20)
b, t1 = cpu_ticks(), time.time()
print("idle panel (no page open):   CPU %.2f %% of a core, RSS %.1f MB" % ((b - a) / tick / (t1 - t0) * 100, rss_mb()))
PY
kill "$PID"
wait "$PID" 2>/dev/null || true
PID=
}

echo "== $N caught messages"
bench "$N"
echo "== the same panel with an empty mail folder, in the same run"
bench 0
