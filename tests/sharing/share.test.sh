# Sharing a site through the free tunnel service: a fixture service over
# HTTPS (test authority) answers the link API and serves a gzip tar holding a
# stand-in frpc, which prints the real client's lines; real Apache answers to
# the link's host name.
source "$(dirname "$0")/../lib.sh"

source "$(dirname "$0")/tunnel_fixture.sh"

wl_setup
mkdir -p "$ROOT/htdocs/blog"
echo 'blog says hi' > "$ROOT/htdocs/blog/index.html"
AP=$(jq .apachePort "$ROOT/wendlor.json")

# The stand-in client runs whatever the test last wrote into $T/behaviour.
mkdir -p "$T/pkg/frpc_linux"
printf '#!/bin/sh\necho run >> "%s/runs"\nexec /bin/sh "%s/behaviour" "$@"\n' "$T" "$T" > "$T/pkg/frpc_linux/frpc"
behave() { printf '%s\n' "$@" > "$T/behaviour"; }
PREFIX='2026-01-02 10:00:00.000 [I] [client/proxy.go:1] [abc]'
EPREFIX='2026-01-02 10:00:00.000 [E] [client/service.go:2] [abc]'
tunnel_fixture_start
wl_start

start_share() { wl_call POST /api/share "{\"Action\":\"start\",\"Name\":\"$1\",\"Server\":\"${2:-}\",\"Tunnel\":\"${3:-}\"}"; }
calls() { jq -r '.method + " " + .path' "$T/svc.log" 2>/dev/null; }

wl_call GET /api/share
expect_eq "no preferences" "$BODY" "{}"
wl_call POST /api/share '{"Action":"START"}'
expect_eq "actions compared exactly" "$(jq -r .error <<<"$BODY")" "unknown action"
wl_call POST /api/share ''
expect_eq "empty body" "$STATUS" 400

# Refusals reach the activity log, never the answer.
wl_mark_log
start_share nope
expect_eq "start answers at once" "$BODY" '{"ok":true}'
expect_true "unknown site logged" "wl_wait_new_log 'Couldn'\''t share nope: '"
expect_contains "unknown site error" "$(wl_new_log)" '[sites] error   Couldn'\''t share nope: site "nope" not found'
start_share blog
expect_true "Apache first" "wl_wait_new_log 'Couldn'\''t share blog: start Apache first'"
expect_eq "no server call before Apache runs" "$(calls | grep -v endpoint)" ""

wl_call POST /api/share '{"Action":"tunnels","Server":"wendlor"}'
expect_eq "tunnels action" "$(jq -c '[.enabled, .domain, .limit, .tunnels]' <<<"$BODY")" '[true,"t.example",3,[]]'
wl_call POST /api/share '{"Action":"endpoint"}'
expect_eq "endpoint action, port 0 read as 7000" "$(jq -c '[.server_addr, .server_port]' <<<"$BODY")" '["edge.t.example",7000]'

wl_api POST /api/module/apache/start >/dev/null
served() { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$AP/"; }
refused() { grep -Eq '\[apache\] error' "$ROOT/logs/panel.log"; }
WAIT_SECS=40 wl_wait_for 'served || refused'
if ! served; then
  echo "SKIP: Apache couldn't start here: $(grep -E '\[apache\] error' "$ROOT/logs/panel.log" | head -1)"
  wl_quit
  exit 0
fi

# One share, start to finish.
: > "$T/svc.log"
behave "echo '$PREFIX [blog] start proxy success'" 'while :; do sleep 1; done'
wl_mark_log
start_share blog
expect_true "shared" "WAIT_SECS=60 wl_wait_new_log 'anyone with the link can open it'"
expect_eq "call order" "$(calls | tr '\n' ',')" \
  "GET /api/v1/desktop/tunnels,POST /api/v1/desktop/tunnels,GET /api/v1/desktop/tunnels/blog/client,GET /api/v1/desktop/endpoint,GET /,"
expect_eq "link made for Apache's port" "$(jq -c 'select(.method=="POST") | .body | fromjson' "$T/svc.log")" \
  "{\"name\":\"blog\",\"port\":$AP}"
expect_eq "download query" "$(jq -r 'select(.path=="/") | .query' "$T/svc.log")" "arch=linux_amd64&os=bin&r=tunnel-get&t=k1"
expect_eq "new log lines" "$(wl_new_log | grep '\[sites\]' | sed -E 's/^\[sites\] +//')" "info    Making the link blog.t.example on tunnel.wendlor.dev…
info    Tunnel endpoint from tunnel.wendlor.dev: edge.t.example:7000
info    Downloading the tunnel client from tunnel.wendlor.dev…
ok      Tunnel client installed.
info    Connecting blog to its link (Apache reloads once)…
ok      Sharing blog at https://blog.t.example through tunnel.wendlor.dev (anyone with the link can open it)."
expect_eq "program mode" "$(stat -c %a "$ROOT/tools/frpc")" 755
expect_eq "configuration mode" "$(stat -c %a "$ROOT/config/tunnels/blog.toml")" 600
expect_eq "configuration folder mode" "$(stat -c %a "$ROOT/config/tunnels")" 700
CONF=$(cat "$ROOT/config/tunnels/blog.toml")
expect_contains "endpoint from the service" "$CONF" $'serverAddr = "edge.t.example"\nserverPort = 7000\n'
expect_contains "quote escaped" "$CONF" 'auth.token = "at\"x"'
expect_contains "Apache's port" "$CONF" "localPort = $AP"
expect_false_tmp() { [ ! -e "$ROOT/tmp/frpc-download" ]; }
expect_true "archive removed" expect_false_tmp
sites_fields() {  # the share fields of blog in the site list, when the panel serves it
  wl_call GET /api/sites
  [ "$STATUS" = 200 ] && jq -c '.[] | select(.name=="blog") | [(.share // ""), (.shareVia // "")]' <<<"$BODY"
}
wl_call GET /api/sites
[ "$STATUS" = 200 ] && HAVE_SITES=1 || HAVE_SITES=
[ -n "$HAVE_SITES" ] && expect_eq "site's share fields" "$(sites_fields)" '["https://blog.t.example","wendlor:tunnel.wendlor.dev"]'
expect_eq "Apache answers to the link's host" \
  "$(curl -s --max-time 5 -H 'Host: blog.t.example' "http://127.0.0.1:$AP/")" "blog says hi"
wl_call GET /api/share
expect_eq "choice remembered" "$BODY" '{"blog":{"via":"wendlor","server":"wendlor","name":"blog"}}'
FRPC_PID=$(pgrep -f -- "$ROOT/config/tunnels/blog.toml")
expect_true "one client running" "[ -n '$FRPC_PID' ]"

# The same server again: nothing happens, nothing is logged.
wl_mark_log
: > "$T/svc.log"
start_share blog wendlor other-name
sleep 1
expect_eq "second start is silent" "$(wl_new_log)" ""
expect_eq "no server call" "$(calls)" ""

# Stop.
wl_call POST /api/share '{"Action":"stop","Name":"blog"}'
expect_eq "stop answer" "$BODY" '{"ok":true}'
expect_true "client ended" "wl_wait_for '! kill -0 $FRPC_PID'"
expect_contains "stop logged" "$(cat "$ROOT/logs/panel.log")" "Stopped sharing blog."
[ -n "$HAVE_SITES" ] && expect_eq "share fields cleared" "$(sites_fields)" '["",""]'
sleep 0.5
expect_not_contains "a stop is not a lost client" "$(cat "$ROOT/logs/panel.log")" "The tunnel client for blog stopped"

# Four starts of one site at once: one runs a client, the other three are
# refused while it connects (the stand-in waits for $T/go before it reports
# success); the stop ends the one client.
CONF_PATH=$ROOT/config/tunnels/blog.toml
clients() { pgrep -f -- "$CONF_PATH" | wc -l; }
refusals() { wl_new_log | grep -cF "Couldn't share blog: a share of blog is already starting; wait for it to finish"; }
wl_mark_log
: > "$T/runs"
behave "until [ -e '$T/go' ]; do sleep 0.1; done" "echo '$PREFIX [blog] start proxy success'" 'while :; do sleep 1; done'
STARTS=()
for _ in 1 2 3 4; do
  wl_api POST /api/share '{"Action":"start","Name":"blog"}' >/dev/null &
  STARTS+=($!)
done
wait "${STARTS[@]}"
expect_true "three starts refused" "wl_wait_for '[ \$(refusals) = 3 ]'"
expect_true "one start runs its client" "wl_wait_for '[ -s \"$T/runs\" ]'"
touch "$T/go"
expect_true "shared once" "wl_wait_new_log 'anyone with the link can open it'"
expect_eq "one client started" "$(wc -l < "$T/runs")" 1
expect_eq "one client running" "$(clients)" 1
wl_call POST /api/share '{"Action":"stop","Name":"blog"}'
expect_true "no client after the stop" "wl_wait_for '[ \$(clients) = 0 ]'"
[ -n "$HAVE_SITES" ] && expect_eq "no share listed" "$(sites_fields)" '["",""]'
rm -f "$T/go"

# The client's own failures, rewritten.
wl_mark_log
behave "echo '$EPREFIX login to the server failed: dial tcp: lookup edge.t.example: no such host. With loginFailExit enabled, no retry'" 'exit 1'
start_share blog
expect_true "connection failure" "wl_wait_new_log 'Couldn'\''t share blog: couldn'\''t connect to the tunnel on tunnel.wendlor.dev (port 7000): dial tcp: lookup edge.t.example: no such host'"

# A fresh link whose key the server doesn't know yet is tried once more.
wl_mark_log
: > "$T/runs"
behave "echo '$EPREFIX login to the server failed: unknown or removed tunnel key. With loginFailExit enabled'" 'exit 1'
start_share blog
expect_true "key failure after one retry" "WAIT_SECS=30 wl_wait_new_log 'Couldn'\''t share blog: the server doesn'\''t know this link'\''s key any more'"
expect_eq "two runs" "$(wc -l < "$T/runs")" 2

# Silence: neither success nor an end within 40 s.
wl_mark_log
behave "echo '$EPREFIX start error: something'" 'while :; do sleep 1; done'
start_share blog
expect_true "silence" "WAIT_SECS=60 wl_wait_new_log 'Couldn'\''t share blog: couldn'\''t reach the tunnel on tunnel.wendlor.dev (port 7000). Check your internet connection, and that the server'\''s firewall allows port 7000'"
expect_true "silent client killed" "wl_wait_for '! pgrep -f -- \"$ROOT/config/tunnels/blog.toml\"'"

# Quitting while a share connects leaves no client behind.
: > "$T/runs"
behave "until [ -e '$T/go' ]; do sleep 0.1; done" "echo '$PREFIX [blog] start proxy success'" 'while :; do sleep 1; done'
start_share blog
expect_true "client connecting" "wl_wait_for '[ -s \"$T/runs\" ]'"
wl_quit
expect_true "no client after the quit" "wl_wait_for '[ \$(clients) = 0 ]'"
