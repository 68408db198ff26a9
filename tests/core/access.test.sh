#!/usr/bin/env bash
# The HTTP layer's access rules: statuses, headers, bodies, redirects, the Host
# and token checks, JSON escaping, and bad input that must not crash the panel.
source "$(dirname "$0")/../lib.sh"
wl_setup
wl_start

head_of() { curl -s -D - -o /dev/null "$@"; }

# The page and the QR-code script need no token.
out=$(curl -s -D - "http://$ADDR/")
expect_contains "page status" "$out" "HTTP/1.1 200"
expect_contains "page type" "$out" "Content-Type: text/html; charset=utf-8"
expect_contains "page cache" "$out" "Cache-Control: no-store"
expect_contains "page title" "$out" "<title>Wendlor Panel</title>"
out=$(head_of "http://$ADDR/qrcode.js")
expect_contains "qrcode type" "$out" "Content-Type: text/javascript"
expect_not_contains "qrcode cache" "$out" "Cache-Control"
expect_eq "qrcode body" "$(curl -s "http://$ADDR/qrcode.js" | sha256sum)" "$(sha256sum < /usr/share/javascript/qrcode-generator/qrcode.js)"

for p in /index.html /favicon.ico /apix; do
  out=$(curl -s -D - "http://$ADDR$p")
  expect_contains "404 $p" "$out" "HTTP/1.1 404"
  expect_contains "404 body $p" "$out" "404 page not found"
  expect_contains "404 type $p" "$out" "Content-Type: text/plain; charset=utf-8"
  expect_contains "404 nosniff $p" "$out" "X-Content-Type-Options: nosniff"
done

# Prefix paths without their slash are redirected, the query kept.
out=$(head_of "http://$ADDR/api?x=1")
expect_contains "redirect api" "$out" "HTTP/1.1 301"
expect_contains "redirect api location" "$out" "Location: /api/?x=1"
out=$(head_of "http://$ADDR/pg")
expect_contains "redirect pg location" "$out" "Location: /pg/"

# The API needs the panel's own Host and the token in the header.
body=$(curl -s -D - -H "X-WL-Token: $TOKEN" "http://$ADDR/api/state")
expect_contains "api ok" "$body" "HTTP/1.1 200"
expect_contains "api type" "$body" "Content-Type: application/json"
expect_contains "api cache" "$body" "Cache-Control: no-store"
port=${ADDR#*:}
for args in "-H X-WL-Token:$TOKEN -H Host:localhost:$port" "http://$ADDR/api/state?t=$TOKEN" "-H X-WL-Token:wrong" "-H x-wl-token:$TOKEN -H Host:"; do
  out=$(curl -s -D - $args "http://$ADDR/api/state" 2>/dev/null)
  expect_contains "403 for $args" "$out" "HTTP/1.1 403"
  expect_contains "403 body for $args" "$out" "forbidden"
done
out=$(curl -s -D - -H "x-wl-token: $TOKEN" "http://$ADDR/api/state")
expect_contains "header name case" "$out" "HTTP/1.1 200"

# The PostgreSQL manager page: token in the query only, Host checked.
out=$(curl -s -D - "http://$ADDR/pg/some/where?t=$TOKEN")
expect_contains "pg page" "$out" "HTTP/1.1 200"
expect_contains "pg referrer" "$out" "Referrer-Policy: no-referrer"
out=$(curl -s -D - -H "Host: localhost:$port" "http://$ADDR/pg/?t=$TOKEN")
expect_contains "pg wrong host" "$out" "Open PostgreSQL Manager from Wendlor Panel (the Manager button on PostgreSQL)."
out=$(curl -s -D - -H "X-WL-Token: $TOKEN" "http://$ADDR/pg-download")
expect_contains "pg-download header token" "$out" "HTTP/1.1 403"

# Errors: status 400, JSON, one document and a line feed.
out=$(curl -s -D - -H "X-WL-Token: $TOKEN" "http://$ADDR/api/settings")
expect_contains "use POST status" "$out" "HTTP/1.1 400"
expect_eq "use POST body" "$(curl -s -H "X-WL-Token: $TOKEN" "http://$ADDR/api/settings" | od -c | tail -2 | head -1 | tr -s ' ')" "$(printf '{"error":"use POST"}\n' | od -c | tail -2 | head -1 | tr -s ' ')"
expect_eq "put" "$(wl_api PUT /api/state)" '{"error":"method not allowed"}'

# Markup in answers is escaped.
mkdir -p "$ROOT/htdocs/<b>"
expect_contains "escaped <" "$(wl_api POST /api/module/x%3Cy/start)" 'unknown module'

# Bad input never brings the panel down.
printf 'GARBAGE\r\n\r\n' | timeout 2 curl -s telnet://$ADDR >/dev/null 2>&1
printf 'GET /api/state HTTP/1.1\r\n\r\n' | timeout 3 nc -q1 127.0.0.1 $port >/dev/null 2>&1
curl -s -H "X-WL-Token: $TOKEN" -H "X-Big: $(head -c 20000 /dev/zero | tr '\0' a)" "http://$ADDR/api/state" >/dev/null
head -c 3000000 /dev/urandom | curl -s -H "X-WL-Token: $TOKEN" -X POST --data-binary @- --max-time 5 "http://$ADDR/api/open" >/dev/null 2>&1
curl -s -X POST -H "X-WL-Token: $TOKEN" --data '{"What":' "http://$ADDR/api/open" >/dev/null
expect_true "alive after bad input" "kill -0 $PANEL_PID"
expect_eq "still answers" "$(wl_api GET /api/state | jq -r .app)" "Wendlor Panel"

# Requests run side by side: a client that sends its body a byte at a time,
# for as long as the test wants, holds up no other. It is in first, so a
# panel that served one connection at a time would be serving it.
cat > "$T/slow.py" <<'PY'
import os, socket, sys, time
port, host, token, ready, stop = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(("POST /api/open HTTP/1.1\r\nHost: %s\r\nX-WL-Token: %s\r\nContent-Length: 100000\r\n\r\n{"
           % (host, token)).encode())
open(ready, "w").close()
for _ in range(3000):  # ten minutes at most
    if os.path.exists(stop):
        break
    time.sleep(0.2)
    s.sendall(b" ")
PY
/usr/bin/python3 "$T/slow.py" "$port" "$ADDR" "$TOKEN" "$T/slow.ready" "$T/slow.stop" 2>/dev/null &
slow=$!
wl_wait_for "[ -e '$T/slow.ready' ]" || fail "the slow client is connected"
expect_eq "answers while another waits" "$(curl -s -m 30 -H "X-WL-Token: $TOKEN" "http://$ADDR/api/state" | jq -r .os)" "linux"
expect_true "the slow client is still sending" "kill -0 $slow"
touch "$T/slow.stop"
wait $slow
wl_quit
