# The ssl endpoint: status, the trust action into a temporary home's NSS
# database, and (once Apache can be started) the sites over HTTPS.
source "$(dirname "$0")/../lib.sh"

wl_setup
mkdir -p "$ROOT/htdocs/blog"
echo '<?php echo "blog says hi";' > "$ROOT/htdocs/blog/index.php"
HTTPS_PORT=$(jq -r .httpsPort "$ROOT/wendlor.json")
HTTP_PORT=$(jq -r .apachePort "$ROOT/wendlor.json")
wl_start

# wl_api in the current shell, so STATUS stays set; the body lands in OUT.
call() { wl_api "$@" >"$T/body"; OUT=$(cat "$T/body"); }

call GET /api/ssl
expect_eq "GET ssl status" "$STATUS" 200
expect_eq "nothing made yet" "$(jq -c '[.ready, .trusted]' <<<"$OUT")" '[false,false]'
expect_eq "ca path" "$(jq -r .ca <<<"$OUT")" "$ROOT/config/ssl/ca.crt"
call GET /api/ssl/any/thing
expect_eq "GET with a sub-path" "$STATUS" 200
expect_true "no automatic trust with WENDLOR_NO_TRUST" "[ ! -e '$ROOT/config/ssl/asked' ]"

for body in '{"Action":"Trust"}' '{"Action":"remove"}' '{}'; do
  call POST /api/ssl "$body"
  expect_eq "$body status" "$STATUS" 400
  expect_eq "$body error" "$(jq -r .error <<<"$OUT")" "unknown action"
done
call POST /api/ssl '{"Action":5}'
expect_eq "wrong type" "$(jq -r .error <<<"$OUT")" "json: cannot unmarshal number into field Action of type string"
call POST /api/ssl 'trust'
expect_eq "not JSON status" "$STATUS" 400
expect_contains "not JSON error" "$(jq -r .error <<<"$OUT")" "invalid JSON"
expect_true "no authority made by refused requests" "[ ! -e '$ROOT/config/ssl/ca.crt' ]"

# The key is matched without regard to case.
call POST /api/ssl '{"action":"trust"}'
expect_eq "trust answer" "$OUT" '{"ok":true}'
expect_true "trusted marker written" "wl_wait_for '[ -s \"$ROOT/config/ssl/trusted\" ]'"
call GET /api/ssl
expect_eq "trusted after the action" "$(jq -r .trusted <<<"$OUT")" true
expect_eq "site certificate still waits for a web server" "$(jq -r .ready <<<"$OUT")" false
expect_eq "ca.key mode" "$(stat -c %a "$ROOT/config/ssl/ca.key")" 600
expect_contains "authority subject" "$(openssl x509 -in "$ROOT/config/ssl/ca.crt" -noout -subject)" \
  "Wendlor Panel Local CA ("
nss=$(certutil -L -d "sql:$HOME/.pki/nssdb")
expect_contains "authority in the temporary home's NSS database" "$nss" "Wendlor Panel Local CA ("
expect_true "trusted for TLS servers" "grep -q 'Wendlor Panel Local CA.*C,,' <<<\"\$nss\""
expect_true "marker is an RFC 3339 time" \
  "grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})$' '$ROOT/config/ssl/trusted'"
logs=$(cat "$ROOT/logs/panel.log")
expect_contains "authority creation logged" "$logs" "Created a local certificate authority for HTTPS."
expect_contains "trust logged" "$logs" "HTTPS is trusted on this computer. Restart your browser if it still shows a warning."

# A second trust of the same authority succeeds too.
rm -f "$ROOT/config/ssl/trusted"
wl_api POST /api/ssl '{"Action":"trust"}' >/dev/null
expect_true "trusted again" "wl_wait_for '[ -s \"$ROOT/config/ssl/trusted\" ]'"

# Apache over HTTP and HTTPS with the site certificate.
wl_api POST /api/module/apache/start >/dev/null
served() { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$HTTP_PORT/" >/dev/null; }
refused() { grep -Eq '\[apache\] error' "$ROOT/logs/panel.log"; }
WAIT_SECS=40 wl_wait_for 'served || refused'
if ! served; then
  echo "SKIP: Apache over HTTPS not checked: $(grep -E '\[apache\] error' "$ROOT/logs/panel.log" | head -1 | sed -E 's/^.*\] error +//')"
else
  CA=$ROOT/config/ssl/ca.crt
  https_get() {  # https_get HOST
    curl -sf --max-time 5 --cacert "$CA" --resolve "$1:$HTTPS_PORT:127.0.0.1" "https://$1:$HTTPS_PORT/"
  }
  expect_eq "site certificate made at start" "$(wl_api GET /api/ssl | jq -r .ready)" true
  expect_eq "sites.key mode" "$(stat -c %a "$ROOT/config/ssl/sites.key")" 600
  expect_eq "blog over HTTP" "$(curl -sf --max-time 5 --resolve "blog.localhost:$HTTP_PORT:127.0.0.1" \
    "http://blog.localhost:$HTTP_PORT/")" "blog says hi"
  expect_eq "blog over HTTPS" "$(https_get blog.localhost)" "blog says hi"
  expect_eq "a subdomain over HTTPS" "$(https_get www.blog.localhost)" "blog says hi"

  mkdir -p "$ROOT/htdocs/Shop"
  echo 'shop here' > "$ROOT/htdocs/Shop/index.html"
  expect_true "watcher restarts Apache" "wl_wait_log 'Your sites changed. Reloading Apache…'"
  expect_true "new site over HTTPS with a renewed certificate" \
    "WAIT_SECS=30 wl_wait_for '[ \"\$(https_get shop.localhost)\" = \"shop here\" ]'"
fi
wl_quit
