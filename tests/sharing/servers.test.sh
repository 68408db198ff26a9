# The servers endpoint against fixture server panels over HTTPS: one with a
# self-signed certificate (the trust question and the pin), one with a
# certificate from a test authority (the usual verification), which also
# stands in for the free tunnel service.
source "$(dirname "$0")/../lib.sh"

wl_setup
FIX=$(dirname "$0")/fake_server_panel.py
C=$T/certs
mkdir -p "$C"

# A self-signed certificate, and a test authority with one server certificate.
selfsigned() {  # selfsigned NAME
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$C/$1.key" -out "$C/$1.crt" 2>/dev/null
}
selfsigned self
selfsigned other
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Test CA" -keyout "$C/ca.key" -out "$C/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$C/leaf.key" -out "$C/leaf.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$C/ext"
openssl x509 -req -in "$C/leaf.csr" -CA "$C/ca.crt" -CAkey "$C/ca.key" -CAcreateserial -days 2 \
  -extfile "$C/ext" -out "$C/leaf.crt" 2>/dev/null
fp_of() { openssl x509 -in "$1" -noout -fingerprint -sha256 | cut -d= -f2 | tr -d : | tr A-F a-f; }
SELF_FP=$(fp_of "$C/self.crt")

FIXTURE_PIDS=()
start_fixture() {  # start_fixture NAME CERT [PORT]: sets PORT_<NAME>
  local name=$1 cert=$2
  rm -f "$T/$name.port"
  FAKE_PANEL_PORT=${3:-0} /usr/bin/python3 "$FIX" "$C/$cert.crt" "$C/$cert.key" "$T/$name.json" \
    "$T/$name.port" "$T/$name.log" &
  FIXTURE_PIDS+=($!)
  eval "PID_$name=$!"
  wl_wait_for "[ -s '$T/$name.port' ]" || { echo "fixture $name did not start"; exit 1; }
  eval "PORT_$name=$(cat "$T/$name.port")"
}
stop_fixtures() { wl_kill "${FIXTURE_PIDS[@]}"; }
trap 'stop_fixtures; wl_cleanup' EXIT

ME_CLIENT='{"ok":true,"data":{"role":"client","username":"ann"}}'
cat > "$T/a.json" <<JSON
{"GET /api/v1/me": {"body": $ME_CLIENT},
 "GET /api/v1/status": {"body": {"ok": true, "data": {"load": 0.5}}},
 "GET /api/v1/sync/sites": {"body": {"ok": true, "data": {"sites": [{"domain": "a.example", "url": "https://a.example", "php": "8.3"}], "databases": ["shop"]}}}}
JSON
cat > "$T/b.json" <<JSON
{"GET /api/v1/me": {"body": {"ok": true, "data": {"role": "admin", "username": "root"}}},
 "GET /api/v1/status": {"status": 500, "body": "<html>oops</html>"},
 "GET /api/v1/sync/sites": {"body": {"ok": true, "data": {"sites": [], "databases": []}}}}
JSON
start_fixture a self
start_fixture b leaf
export WENDLOR_TEST_CA_FILE=$C/ca.crt WENDLOR_TUNNEL_URL=https://127.0.0.1:$PORT_b
wl_start

TOKEN_OK=wl_$(printf 'a%.0s' $(seq 48))
add_body() {  # add_body URL TOKEN NAME ACCOUNT FINGERPRINT
  jq -nc --arg u "$1" --arg t "$2" --arg n "$3" --arg a "$4" --arg f "$5" \
    '{Action:"add", URL:$u, Token:$t, Name:$n, Account:$a, Fingerprint:$f}'
}
requests() { cat "$T/$1.log" 2>/dev/null; }

wl_call GET /api/servers
expect_eq "empty list" "$BODY" "[]"
wl_call GET /api/servers/status
expect_eq "no servers to probe" "$BODY" "[]"

# Refusals before any server is asked.
while IFS='|' read -r what url token account want; do
  wl_call POST /api/servers "$(add_body "$url" "$token" "" "$account" "")"
  expect_eq "$what: status" "$STATUS" 400
  expect_eq "$what" "$(jq -r .error <<<"$BODY")" "$want"
done <<EOF
plain http|http://127.0.0.1:$PORT_a|$TOKEN_OK||use the panel's https:// address (tokens must never travel unencrypted)
a path|https://127.0.0.1:$PORT_a/panel|$TOKEN_OK||that doesn't look like a panel address (example: https://panel.example.com:8443)
upper-case hex|https://127.0.0.1:$PORT_a|wl_$(printf 'A%.0s' $(seq 48))||paste the whole API token (it starts with wl_)
47 digits|https://127.0.0.1:$PORT_a|wl_$(printf 'a%.0s' $(seq 47))||paste the whole API token (it starts with wl_)
49 digits|https://127.0.0.1:$PORT_a|wl_$(printf 'a%.0s' $(seq 49))||paste the whole API token (it starts with wl_)
text around|https://127.0.0.1:$PORT_a|token $TOKEN_OK||paste the whole API token (it starts with wl_)
account 1shop|https://127.0.0.1:$PORT_a|$TOKEN_OK|1shop|invalid account name
account shop-1|https://127.0.0.1:$PORT_a|$TOKEN_OK|shop-1|invalid account name
long account|https://127.0.0.1:$PORT_a|$TOKEN_OK|a$(printf 'b%.0s' $(seq 32))|invalid account name
EOF
wl_call POST /api/servers '{"Action":"rename"}'
expect_eq "unknown action" "$(jq -r .error <<<"$BODY")" "unknown action"
wl_call POST /api/servers '{"Action":'
expect_eq "broken body status" "$STATUS" 400
expect_eq "no request reached a server" "$(requests a)$(requests b)" ""

# The self-signed panel: a trust question, nothing saved, no request sent.
wl_call POST /api/servers "$(add_body "https://127.0.0.1:$PORT_a/" "  $TOKEN_OK " "" "" "")"
expect_eq "trust question" "$BODY" "{\"needTrust\":true,\"fingerprint\":\"$SELF_FP\"}"
expect_eq "trust question status" "$STATUS" 200
expect_true "nothing saved" "[ ! -e '$ROOT/config/servers.json' ]"
expect_eq "the token never left the handshake" "$(requests a)" ""

# Repeated with the fingerprint, in capitals: pinned.
wl_call POST /api/servers "$(add_body "https://127.0.0.1:$PORT_a/" "  $TOKEN_OK " "" "" "${SELF_FP^^}")"
expect_eq "added" "$(jq -r .ok <<<"$BODY")" true
ID_A=$(jq -r .id <<<"$BODY")
expect_true "id is s and nanoseconds" "[[ '$ID_A' =~ ^s[0-9]{18,}$ ]]"
expect_eq "servers.json mode" "$(stat -c %a "$ROOT/config/servers.json")" 600
saved=$(jq -c '.[0] | [.name, .url, .token, .fingerprint, has("account"), (.added | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"))]' \
  "$ROOT/config/servers.json")
expect_eq "saved record" "$saved" "[\"127.0.0.1\",\"https://127.0.0.1:$PORT_a\",\"$TOKEN_OK\",\"$SELF_FP\",false,true]"
req=$(requests a | tail -1)
expect_eq "me asked" "$(jq -r '.method + " " + .path + "?" + .query' <<<"$req")" "GET /api/v1/me?"
expect_eq "bearer token" "$(jq -r .headers.Authorization <<<"$req")" "Bearer $TOKEN_OK"
expect_eq "user agent" "$(jq -r '.headers["User-Agent"]' <<<"$req")" \
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) WendlorPanel/1.0.0"
expect_eq "no other headers" "$(jq -c '.headers | keys' <<<"$req")" '["Authorization","Host","User-Agent"]'
expect_contains "connected logged" "$(cat "$ROOT/logs/panel.log")" "[sync] ok      Connected to 127.0.0.1 as ann."

# The panel with a certificate from a trusted authority: an administrator token.
wl_call POST /api/servers "$(add_body "https://localhost:$PORT_b" "$TOKEN_OK" "Live" "" "")"
expect_eq "admin token needs an account" "$(jq -r .error <<<"$BODY")" \
  "this is an administrator or reseller token: also enter which hosting account to use"
expect_eq "still one saved" "$(jq length "$ROOT/config/servers.json")" 1
wl_call POST /api/servers "$(add_body "https://localhost:$PORT_b" "$TOKEN_OK" "Live" " Shop1 " "")"
expect_eq "added with an account" "$(jq -r .ok <<<"$BODY")" true
ID_B=$(jq -r .id <<<"$BODY")
expect_eq "account stored lower-case" "$(jq -r '.[1].account' "$ROOT/config/servers.json")" shop1
expect_eq "account sent in the query" "$(requests b | tail -1 | jq -r .query)" "account=shop1"
wl_call POST /api/servers "$(add_body "https://localhost:$PORT_b" "$TOKEN_OK" "live" "shop1" "")"
expect_eq "same name in other case" "$(jq -r .error <<<"$BODY")" "you already have a server called live"
expect_eq "asked before the name check" "$(requests b | wc -l)" 3

# The masked list.
wl_call GET /api/servers
expect_eq "masked tokens" "$(jq -c '[.[].token]' <<<"$BODY")" '["wl_aaa…aaaa","wl_aaa…aaaa"]'
expect_eq "list keys" "$(jq -c '[.[] | keys_unsorted]' <<<"$BODY")" \
  '[["id","name","url","token","fingerprint","added"],["id","name","url","token","account","added"]]'
wl_call GET /api/servers/anything
expect_eq "any other GET path lists" "$(jq length <<<"$BODY")" 2

# Status probes: both online; the failed status call only drops its key.
wl_call GET /api/servers/status
expect_eq "probe order and state" "$(jq -c '[.[] | [.id, .online, has("error")]]' <<<"$BODY")" \
  "[[\"$ID_A\",true,false],[\"$ID_B\",true,false]]"
expect_eq "first probe" "$(jq -c '.[0] | [.me.username, .status.load, (.sites | length)]' <<<"$BODY")" '["ann",0.5,1]'
expect_eq "second probe keys" "$(jq -c '.[1] | keys_unsorted' <<<"$BODY")" \
  '["id","name","url","account","online","me","sites","checked"]'
expect_true "checked is hh:mm" "jq -e '.[0].checked | test(\"^[0-9]{2}:[0-9]{2}$\")' <<<'$BODY'"

# Sites of one server, found by name in another letter case.
wl_call GET /api/servers/sites/LIVE
expect_eq "sites data whole" "$BODY" '{"sites":[],"databases":[]}'
wl_call GET /api/servers/sites/nobody
expect_eq "unknown server" "$(jq -r .error <<<"$BODY")" 'no saved server called "nobody"'

# Answers that are not a panel's, and a redirect that is not followed.
jq '. + {"GET /api/v1/sync/sites": {"status": 502, "body": "<html>Bad gateway</html>"}}' "$T/b.json" > "$T/b2.json"
mv "$T/b2.json" "$T/b.json"
wl_call GET "/api/servers/sites/$ID_B"
expect_eq "HTML answer" "$(jq -r .error <<<"$BODY")" "that address didn't answer like a Wendlor server panel (HTTP 502)"
jq '. + {"GET /api/v1/sync/sites": {"status": 403, "body": {"ok": false}}}' "$T/b.json" > "$T/b2.json"
mv "$T/b2.json" "$T/b.json"
wl_call GET "/api/servers/sites/$ID_B"
expect_eq "envelope without error" "$(jq -r .error <<<"$BODY")" "403 Forbidden"
jq --arg to "https://127.0.0.1:$PORT_a/api/v1/sync/sites" \
  '. + {"GET /api/v1/sync/sites": {"status": 302, "headers": {"Location": $to}, "body": ""}}' "$T/b.json" > "$T/b2.json"
mv "$T/b2.json" "$T/b.json"
before=$(requests a | wc -l)
wl_call GET "/api/servers/sites/$ID_B"
expect_eq "redirect not followed" "$(jq -r .error <<<"$BODY")" \
  "that address didn't answer like a Wendlor server panel (HTTP 302)"
expect_eq "redirect target not asked" "$(requests a | wc -l)" "$before"

# The pinned panel comes back with another certificate on the same port.
kill "$PID_a"; wait "$PID_a" 2>/dev/null
: > "$T/a.log"
start_fixture a other "$PORT_a"
wl_call GET /api/servers/status
expect_eq "changed certificate offline" "$(jq -r '.[0].online' <<<"$BODY")" false
expect_eq "changed certificate text" "$(jq -r '.[0].error' <<<"$BODY")" \
  "Get \"https://127.0.0.1:$PORT_a/api/v1/me\": the server's certificate changed since you trusted it"
expect_eq "changed certificate keys" "$(jq -c '.[0] | keys_unsorted' <<<"$BODY")" \
  '["id","name","url","online","error","checked"]'
expect_eq "no request to the changed server" "$(requests a)" ""

# A server that is gone: the error names the address but never the query.
kill "$PID_b"; wait "$PID_b" 2>/dev/null
wl_call GET "/api/servers/sites/$ID_B"
expect_contains "offline error names the address" "$(jq -r .error <<<"$BODY")" "Get \"https://localhost:$PORT_b/api/v1/sync/sites\": "
expect_not_contains "no query in the error" "$BODY" "account="
jq '. + {"GET /api/v1/sync/sites": {"body": {"ok": true, "data": {"sites": []}}}}' "$T/b.json" > "$T/b2.json"
mv "$T/b2.json" "$T/b.json"
start_fixture b leaf "$PORT_b"

# The free tunnel service: the device key instead of a token.
wl_call GET /api/servers/sites/wendlor
expect_eq "free service answers" "$STATUS" 200
req=$(requests b | tail -1)
expect_eq "free service headers" "$(jq -c '.headers | keys' <<<"$req")" '["Host","User-Agent","X-WL-Device"]'
KEY=$(tr -d '\n' < "$ROOT/config/device.key")
expect_eq "device key sent" "$(jq -r '.headers["X-WL-Device"]' <<<"$req")" "$KEY"
expect_eq "device key mode" "$(stat -c %a "$ROOT/config/device.key")" 600
wl_call GET /api/servers/sites/
expect_eq "the empty name is the free service too" "$(requests b | tail -1 | jq -r '.headers["X-WL-Device"]')" "$KEY"

# A server panel without the tunnel feature.
wl_call POST /api/share "{\"Action\":\"tunnels\",\"Server\":\"live\"}"
expect_eq "no tunnel feature" "$(jq -r .error <<<"$BODY")" \
  "Live doesn't have Wendlor Tunnel yet: update the server panel (wl-admin update)"

# Removing: an unknown id still succeeds; the last one leaves null.
wl_call POST /api/servers '{"action":"remove","id":"s1"}'
expect_eq "unknown id removed" "$BODY" '{"ok":true}'
expect_eq "still two" "$(jq length "$ROOT/config/servers.json")" 2
wl_call POST /api/servers "{\"Action\":\"remove\",\"ID\":\"$ID_A\"}"
wl_call POST /api/servers "{\"Action\":\"remove\",\"ID\":\"$ID_B\"}"
expect_eq "emptied file" "$(cat "$ROOT/config/servers.json")" "null"
wl_call GET /api/servers
expect_eq "empty again" "$BODY" "[]"
wl_quit
