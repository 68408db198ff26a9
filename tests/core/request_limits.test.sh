#!/usr/bin/env bash
# Bounds of the HTTP layer: a header block or body past its limit is refused
# without the panel's memory following it, and a kept-alive connection serves
# request after request.
source "$(dirname "$0")/../lib.sh"
wl_setup
wl_start
port=${ADDR#*:}

rss_mb() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$PANEL_PID/status"; }

# raw.py: one request written as raw bytes; prints the status line's code, or
# "closed" when the panel hung up without an answer.
cat > "$T/raw.py" <<'PY'
import socket, sys
port, head, body_len = int(sys.argv[1]), sys.argv[2].encode().decode('unicode_escape').encode('latin-1'), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(20)
try:
    s.sendall(head)
    chunk = b"x" * 65536
    sent = 0
    while sent < body_len:
        s.sendall(chunk)
        sent += len(chunk)
except OSError:
    pass
try:
    data = s.recv(200)
except OSError:
    data = b""
print(data.split(b" ")[1].decode() if data.startswith(b"HTTP/1.1 ") else "closed")
PY

# Header lines: 100 are taken, one more is refused with 431.
hdrs() { local i out=""; for i in $(seq 1 "$1"); do out+="X-H$i: v\r\n"; done; printf '%s' "$out"; }
for case in "98 200" "99 431" ; do
  set -- $case
  # Host and X-WL-Token bring the count to n + 2.
  got=$(/usr/bin/python3 "$T/raw.py" "$port" "GET /api/state HTTP/1.1\r\nHost: $ADDR\r\nX-WL-Token: $TOKEN\r\n$(hdrs "$1")\r\n" 0)
  expect_eq "$(( $1 + 2 )) header lines" "$got" "$2"
done
big=$(head -c 7000 /dev/zero | tr '\0' a)
got=$(/usr/bin/python3 "$T/raw.py" "$port" "GET / HTTP/1.1\r\nHost: $ADDR\r\n$(for i in $(seq 1 10); do printf 'X-B%s: %s\\r\\n' "$i" "$big"; done)\r\n" 0)
expect_eq "header block over 64 KiB" "$got" "431"
got=$(/usr/bin/python3 "$T/raw.py" "$port" "GET /$(head -c 70000 /dev/zero | tr '\0' a)" 0)
expect_eq "request line without end" "$got" "431"

# The flood that found it: four connections sending 8 KB header lines without
# end and without the token.
/usr/bin/python3 - "$port" <<'PY' > "$T/flood.out"
import socket, sys, threading
port = int(sys.argv[1])
res = []
def flood():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(20)
    line = b"X-Flood: " + b"a" * 8000 + b"\r\n"
    sent = 0
    try:
        s.sendall(b"GET /api/state HTTP/1.1\r\nHost: x\r\n")
        while sent < 200 * 1024 * 1024:
            s.sendall(line)
            sent += len(line)
    except OSError:
        pass
    res.append(sent)
ts = [threading.Thread(target=flood) for _ in range(4)]
[t.start() for t in ts]
[t.join() for t in ts]
print(max(res))
PY
sent=$(cat "$T/flood.out")
expect_true "flood cut off early (sent $sent bytes)" "[ $sent -lt 10000000 ]"
rss=$(rss_mb)
expect_true "memory after header flood ${rss} MB" "[ $rss -lt 100 ]"

# Bodies: one declared far past the bound is refused before it is read; a
# chunked one is refused once it passes the bound; one that fits is read.
got=$(/usr/bin/python3 "$T/raw.py" "$port" "POST /api/settings HTTP/1.1\r\nHost: $ADDR\r\nX-WL-Token: $TOKEN\r\nContent-Length: 1500000000\r\n\r\n" 200000000)
expect_eq "1.5 GB body" "$got" "413"
rss=$(rss_mb)
expect_true "memory after large body ${rss} MB" "[ $rss -lt 100 ]"
out=$(head -c 60000000 /dev/zero | curl -s -o /dev/null -w '%{http_code}' -H "X-WL-Token: $TOKEN" -H 'Transfer-Encoding: chunked' \
  -X POST --data-binary @- "http://$ADDR/api/settings")
expect_eq "chunked body over the bound" "$out" "413"
out=$(head -c 60000000 /dev/zero | curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary @- "http://$ADDR/")
expect_eq "large body to the page" "$out" "413"
# A body declared far past the bound is refused at once, on every route that
# bounds bodies, whether the client asks first (Expect: 100-continue, as curl
# does for large bodies) or not: the first answer it reads is the 413, never a
# "100 Continue", even while it goes on sending.
for route in "/" "/api/settings" "/api/db/import?name=x"; do
  for expect in "" "Expect: 100-continue\r\n"; do
    got=$(/usr/bin/python3 "$T/raw.py" "$port" "POST $route HTTP/1.1\r\nHost: $ADDR\r\nX-WL-Token: $TOKEN\r\n${expect}Content-Length: 90000000000\r\n\r\n" 100000000)
    expect_eq "90 GB body to $route ${expect:+(asking first)}" "$got" "413"
  done
done
# Imports stream past the bound, but only for a caller with the token.
out=$(head -c 60000000 /dev/zero | curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary @- "http://$ADDR/api/db/import?name=x")
expect_eq "large import without the token" "$out" "413"
out=$(head -c 60000000 /dev/zero | curl -s -H "X-WL-Token: $TOKEN" -X POST --data-binary @- "http://$ADDR/api/db/import?name=x")
expect_contains "large import with the token reaches the handler" "$out" '"error"'
expect_true "no 413 for the import" "! echo '$out' | grep -q 'too large'"
# A body just under the bound (a composed message with its attachments) gets through to the handler.
out=$( (printf '{"Action":"clear","Name":"none","Pad":"'; head -c 39000000 /dev/zero | tr '\0' a; printf '"}') |
  curl -s -H "X-WL-Token: $TOKEN" -X POST --data-binary @- "http://$ADDR/api/log")
expect_eq "39 MB body reaches the handler" "$out" '{"error":"unknown log"}'
rss=$(rss_mb)
expect_true "memory after bodies ${rss} MB" "[ $rss -lt 150 ]"

# Kept-alive answers: 40 requests over one connection, each answered on it.
# That no answer waits for the client's delayed acknowledgement is the unit
# test of the server's accepted connections (TCP_NODELAY); how long answers
# take is measured by bench/state.sh.
got=$(/usr/bin/python3 - "$port" "$ADDR" "$TOKEN" <<'PY'
import http.client, sys
port, addr, token = int(sys.argv[1]), sys.argv[2], sys.argv[3]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
hdr = {"Host": addr, "X-WL-Token": token}
kept = 0
for _ in range(40):
    c.request("GET", "/api/state?since=0", headers=hdr)
    r = c.getresponse()
    r.read()
    if r.status != 200 or r.will_close:
        print("answer %d: %d%s" % (kept + 1, r.status, ", connection closed" if r.will_close else ""))
        break
    kept += 1
else:
    print("%d answers" % kept)
PY
)
expect_eq "kept-alive answers over one connection" "$got" "40 answers"

expect_true "alive" "kill -0 $PANEL_PID"
expect_eq "still answers" "$(wl_api GET /api/state | jq -r .app)" "Wendlor Panel"
wl_quit
