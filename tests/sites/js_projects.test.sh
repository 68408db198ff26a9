#!/usr/bin/env bash
# JavaScript projects through the sites endpoint with real node, npm and
# Apache: a first install before the dev server, the dev server behind the
# site's address, stopping it, a production build served by Apache, and the
# busy and error answers. The fixtures' package.json files need no registry.
# These are a user's panel's rules (under root a project runs as the account
# that owns it: root_sites), so as root the panel runs as the test user.
source "$(dirname "$0")/../lib.sh"
command -v node >/dev/null && command -v npm >/dev/null || { echo "SKIP: node and npm are needed"; exit 0; }

wl_setup
export WAIT_SECS=60
AP=$(jq .apachePort "$ROOT/wendlor.json")
H=$ROOT/htdocs
mkdir -p "$H"

# app: a plain Node project whose server takes its port from PORT.
mkdir -p "$H/app"
cat > "$H/app/package.json" <<'JSON'
{"name": "app", "version": "1.0.0", "scripts": {"dev": "node server.js"}}
JSON
cat > "$H/app/server.js" <<'JS'
require('http').createServer((q, r) => r.end('hello from the dev server\n'))
  .listen(+process.env.PORT, process.env.HOST, () => console.log('ready on ' + process.env.PORT));
JS
# web: a Vite project (by its dependency) whose build writes dist/.
mkdir -p "$H/web/node_modules"
cat > "$H/web/package.json" <<'JSON'
{"name": "web", "version": "1.0.0", "devDependencies": {"vite": "*"},
 "scripts": {"build": "node -e \"require('fs').mkdirSync('dist',{recursive:true});require('fs').writeFileSync('dist/index.html','built web')\""}}
JSON
# slow: a build that lasts until the test lets it end; crash: a dev server
# that exits at once; bad: a failing build; locked: a lock file npm ci can't
# read; bare: no scripts.
mkdir -p "$H/slow/node_modules" "$H/crash/node_modules" "$H/bad/node_modules" "$H/locked" "$H/bare" "$H/plain"
echo '{"scripts": {"dev": "node -e 1", "build": "node hold.js"}}' > "$H/slow/package.json"
cat > "$H/slow/hold.js" <<JS
const end = Date.now() + 120000;  // never held for good
(function hold() {
  if (!require('fs').existsSync('$T/slow-may-end') && Date.now() < end) setTimeout(hold, 100);
})();
JS
echo '{"scripts": {"start": "node -e \"console.log(\\\"bye\\\"); process.exit(3)\""}}' > "$H/crash/package.json"
echo '{"scripts": {"build": "node -e \"console.error(\\\"Error: broken\\\"); process.exit(2)\""}}' > "$H/bad/package.json"
echo '{"name": "locked", "version": "1.0.0"}' > "$H/locked/package.json"
echo '{' > "$H/locked/package-lock.json"
echo '{"name": "bare"}' > "$H/bare/package.json"
echo '<?php echo 1;' > "$H/plain/index.php"

if [ "$(id -u)" = 0 ]; then
  wl_start_as "$(bash "$(dirname "$0")/../../scripts/test-user.sh")"
else
  wl_start
fi
post() { wl_call POST /api/sites "$1"; }
apache_page() { curl -s -H "Host: $1" "http://127.0.0.1:$AP/"; }
site() { wl_api GET /api/sites | jq -c --arg n "$1" ".[] | select(.name == \$n) | $2"; }

# ---- Errors answered at once ----
while IFS='|' read -r body want; do
  post "$body"
  expect_eq "status of $body" "$STATUS" 400
  expect_eq "answer to $body" "$(jq -r .error <<<"$BODY")" "$want"
done <<'CASES'
{"Action": "explode", "Name": "app"}|unknown action
{"Action": "", "Name": "app"}|unknown action
{"Action": "build", "Name": "nope"}|no site called nope
{"Action": "build", "Name": "plain"}|plain isn't a JavaScript project (no package.json)
{"Action": "npm-install", "Name": "plain"}|plain isn't a JavaScript project (no package.json)
{"Action": "build", "Name": "bare"}|bare has no "build" script in package.json
{"Action": "dev-start", "Name": "bare"}|bare has no "dev" or "start" script in package.json
{"Action": 3}|json: cannot unmarshal number into field Action of type string
CASES
post 'not json'
expect_eq "body not JSON" "$STATUS" 400

# ---- The dev server: first install, then npm run dev on its port ----
# Apache runs first, so the site watcher sees the dev server come and go.
wl_api POST /api/module/apache/start "{}" >/dev/null
expect_true "apache running" "wl_wait_log 'Apache is running'"
wl_mark_log
post '{"action": "dev-start", "name": "app"}'
expect_eq "dev-start with lower-case keys" "$BODY" '{"ok":true}'
expect_true "dev server running" "wl_wait_new_log 'app is running: http://app.localhost:$AP (dev server on port '"
PORT=$(site app .dev.port)
# The dev server's own "ready" line and the panel's "running" line come from
# two threads, so their order is open; everything before them is fixed.
expect_true "ready line logged" "wl_wait_new_log 'app: ready on $PORT'"
expect_eq "start's lines" "$(wl_new_log | grep -F '[node]' | head -6 | sed -E 's/in [0-9]+m?s$/in T/' | grep -v 'ready on')" \
"[node] info    app: npm install…
[node] info    app: up to date in T
[node] ok      app: packages installed.
[node] info    app: npm run dev on port $PORT…
[node] ok      app is running: http://app.localhost:$AP (dev server on port $PORT, hot reload on)."
expect_true "port in 5200-5999" "[ '$PORT' -ge 5200 ] && [ '$PORT' -le 5999 ]"
expect_eq "dev record" "$(site app '.dev | [.running, .hasDeps, .script, (.since|type), (.busy // "")]')" '[true,false,"dev","string",""]'
expect_eq "served by the dev server" "$(curl -s "http://127.0.0.1:$PORT/")" "hello from the dev server"
expect_true "output in the site log" "grep -qx 'ready on $PORT' '$ROOT/logs/dev-app.log'"
post '{"Action": "dev-start", "Name": "app"}'
expect_eq "second start" "$(jq -r .error <<<"$BODY")" "app is already running"

# ---- Apache proxies the site's address to the dev server ----
expect_true "apache picks the dev server up" "wl_wait_new_log 'Apache is running'"
CONF=$(cat "$ROOT/config/httpd.conf")
expect_contains "proxy lines" "$CONF" "    ProxyPass \"/\" \"http://127.0.0.1:$PORT/\" upgrade=websocket
    ProxyPassReverse \"/\" \"http://127.0.0.1:$PORT/\""
expect_eq "the site's address reaches the dev server" \
  "$(curl -s -H 'Host: app.localhost' "http://127.0.0.1:$AP/")" "hello from the dev server"

# ---- Stopping it: the stopped-project page takes over ----
wl_mark_log
post '{"Action": "dev-stop", "Name": "app"}'
expect_eq "dev-stop answers at once" "$BODY" '{"ok":true}'
expect_true "stopped line" "wl_wait_new_log '[node] ok      app: dev server stopped.'"
expect_true "port closed" "! curl -s -m 2 http://127.0.0.1:$PORT/"
expect_eq "dev record after stop" "$(site app '.dev | [.running, .port]')" '[false,null]'
expect_true "apache picks the change up" "wl_wait_new_log 'Apache is running'"
expect_contains "stopped-project page" "$(curl -s -H 'Host: app.localhost' "http://127.0.0.1:$AP/")" "Run dev"
expect_true "no unexpected-stop warning" "! wl_new_log | grep -qF 'the dev server stopped'"

# ---- A build: served by Apache once the watcher has picked it up ----
wl_mark_log
post '{"Action": "build", "Name": "web"}'
expect_eq "build answers" "$BODY" '{"ok":true}'
expect_true "built line" "wl_wait_new_log 'web: built in '"
expect_eq "build's lines" "$(wl_new_log | grep -F '[node]' | sed -E 's/built in [0-9]+s/built in Ns/')" \
"[node] info    web: npm run build…
[node] ok      web: built in Ns. With the dev server stopped, http://web.localhost:$AP serves the build."
expect_eq "built field" "$(site web .built)" '"dist"'
expect_true "apache serves the build" "wl_wait_for '[ \"\$(apache_page web.localhost)\" = \"built web\" ]'"

# ---- Busy, failures ----
post '{"Action": "build", "Name": "slow"}'
expect_eq "first build" "$BODY" '{"ok":true}'
expect_eq "busy word" "$(site slow .dev.busy)" '"Building…"'
for action in build dev-start; do
  post "{\"Action\": \"$action\", \"Name\": \"slow\"}"
  expect_eq "$action while building" "$(jq -r .error <<<"$BODY")" "slow is busy"
done
touch "$T/slow-may-end"
expect_true "slow build ends" "wl_wait_log 'slow: built in '"
expect_eq "busy word cleared" "$(site slow .dev.busy)" "null"

wl_mark_log
post '{"Action": "build", "Name": "bad"}'
expect_true "failed build" "wl_wait_new_log '[node] error   bad: the build failed (code 2). See logs/dev-bad.log.'"
expect_true "its error line shown as a warning" "wl_new_log | grep -qF '[node] warn    bad: Error: broken'"

post '{"Action": "dev-start", "Name": "crash"}'
expect_true "dev server that exits" "wl_wait_log '[node] warn    crash: the dev server stopped. See logs/dev-crash.log.'"
expect_true "never said running" "! grep -qF 'crash is running' '$ROOT/logs/panel.log'"

post '{"Action": "npm-install", "Name": "locked"}'
expect_eq "npm-install answers" "$BODY" '{"ok":true}'
expect_true "a lock file and no node_modules: npm ci" \
  "wl_wait_log '[node] error   locked: npm ci failed (code 1). See logs/dev-locked.log.'"
expect_true "first line still says install" "grep -qF '[node] info    locked: npm install…' '$ROOT/logs/panel.log'"

# ---- Deleting a site first ends its dev server and its build ----
# doomed answers with the name of the project it was started for; it belongs
# to the account the panel runs as, as the rest of htdocs/ does.
make_doomed() {
  mkdir -p "$H/doomed"
  cat > "$H/doomed/package.json" <<'JSON'
{"name": "doomed", "version": "1.0.0", "scripts": {"dev": "node server.js",
 "build": "node -e \"setTimeout(() => {}, 120000)\""}}
JSON
  cat > "$H/doomed/server.js" <<JS
require('http').createServer((q, r) => r.end('$1')).listen(+process.env.PORT, process.env.HOST);
JS
  [ -n "${PANEL_USER:-}" ] && chown -R "$PANEL_USER" "$H/doomed"
}
# The processes whose working folder lies in a deleted site.
in_deleted() {
  for p in /proc/[0-9]*; do readlink "$p/cwd"; done 2>/dev/null | grep -F "$ROOT/backups/deleted/"
}
make_doomed first
wl_mark_log
post '{"Action": "dev-start", "Name": "doomed"}'
expect_true "doomed's dev server runs" "wl_wait_new_log 'doomed is running: '"
OLD_PORT=$(site doomed .dev.port)
post '{"Action": "build", "Name": "doomed"}'
expect_eq "its build starts" "$BODY" '{"ok":true}'
expect_true "the build runs" "wl_wait_new_log 'doomed: npm run build…'"
post '{"Action": "delete", "Name": "doomed"}'
expect_eq "delete answers" "$BODY" '{"ok":true}'
expect_eq "nothing runs in the deleted folder" "$(in_deleted)" ""
expect_true "its dev server stopped first" "wl_new_log | grep -qF '[node] ok      doomed: dev server stopped.'"
expect_true "its port is closed" "! curl -s -m 2 http://127.0.0.1:$OLD_PORT/"

make_doomed second
expect_eq "the new doomed isn't running" "$(site doomed '.dev | [.running, .port, .since, .busy]')" '[false,null,null,null]'
wl_mark_log
post '{"Action": "dev-start", "Name": "doomed"}'
expect_eq "its own dev server starts" "$BODY" '{"ok":true}'
expect_true "and runs" "wl_wait_new_log 'doomed is running: '"
expect_eq "it answers" "$(curl -s -m 5 "http://127.0.0.1:$(site doomed .dev.port)/")" second
post '{"Action": "delete", "Name": "doomed"}'
expect_eq "nothing runs in either deleted folder" "$(in_deleted)" ""

# ---- Quitting ends the dev servers ----
post '{"Action": "dev-start", "Name": "app"}'
expect_true "running again" "WAIT_SECS=60 wl_wait_for '[ \"\$(grep -c \"app is running\" \"$ROOT/logs/panel.log\")\" = 2 ]'"
PORT=$(site app .dev.port)
wl_quit
expect_true "dev server ended at quit" "! curl -s -m 2 http://127.0.0.1:$PORT/"
# Killed processes may take a moment to be gone from the process table.
if WAIT_SECS=10 wl_wait_for "! pgrep -f -- '$ROOT/'"; then ok; else
  fail "nothing left running"
  pgrep -af -- "$ROOT/" >&2
fi
