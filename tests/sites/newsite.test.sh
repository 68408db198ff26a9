#!/usr/bin/env bash
# The new-site endpoint with the real panel: its checks and texts, one job at
# a time, the job's lines and stages, and the recipes that need no outside
# registry: blank, static, a ZIP link (a fixture server on 127.0.0.1), a Git
# repository (file://) and the JavaScript generators against a fake Node.js
# that checks its arguments. Hostile archives and repositories must write
# nothing outside the new folder.
source "$(dirname "$0")/../lib.sh"

wl_setup
export WAIT_SECS=30
AP=$(jq .apachePort "$ROOT/wendlor.json")
H=$ROOT/htdocs
mkdir -p "$H/my-blog" "$H/wendlor"
echo '<?php' > "$H/my-blog/index.php"
echo 'just a file' > "$H/notes"

# A fake Node.js in the root folder's own node/ folder: "npm exec" runs the
# generators, "npm install" fills node_modules, "npm run dev" stays up. It
# refuses arguments other than the expected ones. Like the real generators it
# makes the project's folder where it runs (a root panel runs them as the
# worker account in a folder of that account's, then moves the project).
mkdir -p "$ROOT/node/bin" "$ROOT/node/lib/node_modules/npm/bin"
echo '// npm' > "$ROOT/node/lib/node_modules/npm/bin/npm-cli.js"
# Its log's name is written into it: a root panel runs it as the worker
# account, which this shell's environment doesn't reach.
FAKE_NODE_LOG=$T/node.log
{ echo '#!/bin/sh'; echo "FAKE_NODE_LOG='$FAKE_NODE_LOG'"; cat; } > "$ROOT/node/bin/node" <<'SH'
shift  # npm-cli.js
echo "npm $*" >> "$FAKE_NODE_LOG"
case "$1 $2 $3 $4" in
  "exec --yes -- create-vite@latest")
    [ "$6" = "--template" ] && [ "$8" = "--no-interactive" ] || { echo "bad vite arguments: $*"; exit 9; }
    mkdir -p "$5"
    printf '\033[1;32mScaffolding\033[0m project in %s...\n' "$5"
    [ "$5" = "half" ] && { echo partial > half/README.md; echo "Error: template $7 exploded"; exit 1; }
    [ "$5" = "nopkg" ] && exit 0
    echo '{"scripts": {"dev": "vite"}, "devDependencies": {"vite": "*"}}' > "$5/package.json"
    echo "template $7" > "$5/TEMPLATE"
    ;;
  "install --no-audit --no-fund ")
    [ -f package.json ] || { echo "install outside the project"; exit 9; }
    mkdir -p node_modules; printf 'added 1 package\radded 2 packages\n'
    ;;
  "exec --yes -- create-next-app@latest")
    [ "$6 $7 $8" = "--yes --use-npm --disable-git" ] || { echo "bad next arguments: $*"; exit 9; }
    # create-next-app refuses to start where it can't write beside the project.
    [ -w . ] || { echo "The application path is not writable"; exit 9; }
    [ -e "$FAKE_NODE_LOG.slow" ] && sleep 3
    [ "$5" = "ghost" ] && { echo "Success! Created ghost"; exit 0; }
    mkdir -p "$5"; echo '{"scripts": {"dev": "next dev"}, "dependencies": {"next": "*"}}' > "$5/package.json"
    ;;
  run*) echo "dev server for $PWD"; sleep 30 ;;
  *) echo "unexpected: $*"; exit 9 ;;
esac
SH
chmod 755 "$ROOT/node/bin/node"
: > "$FAKE_NODE_LOG"
chmod 666 "$FAKE_NODE_LOG"  # a root panel runs it as the worker account

# Fixture download site.
WWW=$T/www
mkdir -p "$WWW"
/usr/bin/python3 - "$WWW" <<'PY'
import sys, zipfile, os
www = sys.argv[1]
with zipfile.ZipFile(os.path.join(www, "site.zip"), "w") as z:
    z.writestr("site-main/index.html", "<h1>from the zip</h1>")
    z.writestr("site-main/css/a.css", "body{}")
with zipfile.ZipFile(os.path.join(www, "evil.zip"), "w") as z:
    z.writestr("pkg/ok.txt", "ok")
    z.writestr("pkg/../../../../evil1.txt", "x")
    z.writestr("pkg/../../evil2.txt", "x")
    z.writestr("pkg/C:/evil3.txt", "x")
    info = zipfile.ZipInfo("pkg/link")
    info.external_attr = (0o120777 << 16)
    z.writestr(info, "../../../../evil-link-target")
with zipfile.ZipFile(os.path.join(www, "lonely.zip"), "w") as z:
    z.writestr("index.php", "<?php")
open(os.path.join(www, "junk.zip"), "w").write("not a zip")
PY
WP=$(wl_free_port)
/usr/bin/python3 -m http.server "$WP" --bind 127.0.0.1 --directory "$WWW" >/dev/null 2>&1 &
WWW_PID=$!
trap 'wl_kill $WWW_PID; wl_cleanup' EXIT
wl_wait_for "curl -sf http://127.0.0.1:$WP/site.zip -o /dev/null" || fail "fixture server"

wl_start
post() { wl_call POST /api/newsite "$1"; }
job() { wl_api GET /api/newsite | jq -r "$1"; }
# Waits for the running job to end.
wait_job() { wl_wait_for '[ "$(job .busy)" = false ]' || fail "job didn't end"; }
# The job's lines from number $1 on, one a line.
lines_since() { wl_api GET "/api/newsite?since=$1" | jq -r '.lines[]'; }
next_line() { wl_api GET "/api/newsite?since=0" | jq -r .next; }
# Starts a job and waits for its end; NEXT0 is the first line number of the job.
run_job() {
  NEXT0=$(next_line)
  post "$1"
  expect_eq "start of $1" "$BODY" '{"ok":true}'
  wait_job
}

# ---- The answer before any job ----
expect_eq "idle job" "$(wl_api GET /api/newsite)" '{"busy":false,"stage":"","name":""}'
expect_eq "idle with since" "$(wl_api GET '/api/newsite?since=0')" '{"job":{"busy":false,"stage":"","name":""},"lines":[],"next":0}'
for q in 'since=abc' 'since=-1' 'since='; do
  expect_eq "since $q" "$(wl_api GET "/api/newsite?$q")" '{"busy":false,"stage":"","name":""}'
done
expect_eq "state carries the job" "$(wl_api GET /api/state | jq -c .job)" '{"busy":false,"stage":"","name":""}'

# ---- Refusals ----
N40=$(printf 'a%.0s' $(seq 1 40))
while IFS='|' read -r body want; do
  post "$body"
  expect_eq "status of $body" "$STATUS" 400
  expect_eq "refusal of $body" "$(jq -r .error <<<"$BODY")" "$want"
done <<CASES
{"kind": "blank", "name": "a$N40"}|use letters, numbers, - and _ for the site name (up to 40)
{"kind": "blank", "name": "   "}|use letters, numbers, - and _ for the site name (up to 40)
{"kind": "blank", "name": "-x"}|use letters, numbers, - and _ for the site name (up to 40)
{"kind": "blank", "name": "_x"}|use letters, numbers, - and _ for the site name (up to 40)
{"kind": "blank", "name": "my site"}|use letters, numbers, - and _ for the site name (up to 40)
{"kind": "blank", "name": "WENDLOR"}|use letters, numbers, - and _ for the site name (up to 40)
{"kind": "blank", "name": "../x"}|use letters, numbers, - and _ for the site name (up to 40)
{"kind": "blank", "name": " my-blog "}|a site called my-blog already exists
{"kind": "blank", "name": "my_blog"}|my_blog would have the same address as my-blog
{"kind": "blank", "name": "notes"}|htdocs already holds a file called notes
{"kind": 5, "name": "x"}|json: cannot unmarshal number into field Kind of type string
{"kind": "cobol", "name": "oldschool"}|unknown site type
{"kind": "Blank", "name": "oldschool"}|unknown site type
{"name": "oldschool"}|unknown site type
CASES
post 'not json'
expect_eq "body not JSON" "$STATUS" 400
expect_eq "refusals start nothing" "$(wl_api GET '/api/newsite?since=0')" '{"job":{"busy":false,"stage":"","name":""},"lines":[],"next":0}'
expect_eq "the file is left alone" "$(cat "$H/notes")" "just a file"
expect_true "an unknown kind makes no folder" "[ ! -e '$H/oldschool' ]"

# ---- blank, static: a name of 40 characters, the address with the port ----
run_job "{\"kind\": \"blank\", \"name\": \" $N40 \"}"
expect_eq "blank done" "$(job .done)" "http://$N40.localhost:$AP/"
expect_eq "blank stage" "$(job .stage)" "Done"
expect_true "index.php" "grep -qF '// $N40: made with Wendlor Panel. Edit this file to start.' '$H/$N40/index.php'"
expect_eq "blank lines" "$(lines_since "$NEXT0")" "
✔ $N40 is ready: http://$N40.localhost:$AP/"
expect_eq "blank meta" "$(jq -c --arg n "$N40" '.[$n] | del(.created)' "$ROOT/config/sites.json")" '{"kind":"blank"}'
expect_true "log line" "wl_wait_log '[sites] ok      Site $N40 is ready: http://$N40.localhost:$AP/'"

run_job '{"kind": "static", "name": "Plain_Page"}'
expect_eq "static done" "$(job .done)" "http://plain-page.localhost:$AP/"
expect_true "index.html" "grep -qF 'Your new static site. Edit index.html to start.' '$H/Plain_Page/index.html'"
expect_eq "site listed" "$(wl_api GET /api/sites | jq -r '.[] | select(.name=="Plain_Page") | .kind')" "static"

# ---- One job at a time ----
touch "$FAKE_NODE_LOG.slow"
NEXT0=$(next_line)
post '{"kind": "next", "name": "slowpoke"}'
expect_eq "slow job starts" "$BODY" '{"ok":true}'
post '{"kind": "blank", "name": "other"}'
expect_eq "second job refused" "$(jq -r .error <<<"$BODY")" "another site is being created"
expect_eq "running job in state" "$(wl_api GET /api/state | jq -c '.job | {busy, name, kind}')" '{"busy":true,"name":"slowpoke","kind":"next"}'
wait_job
expect_eq "next done" "$(job .done)" "http://slowpoke.localhost:$AP/"
expect_eq "next lines" "$(lines_since "$NEXT0" | tail -3)" "
✔ slowpoke is ready: http://slowpoke.localhost:$AP/
  Starting the dev server (Run dev)…"
expect_true "other not made" "[ ! -e '$H/other' ]"
rm -f "$FAKE_NODE_LOG.slow"

# ---- Vite kinds against the fake Node.js ----
run_job '{"kind": "vite", "name": "plainjs"}'
expect_eq "vite done" "$(job .done)" "http://plainjs.localhost:$AP/"
expect_eq "vanilla template" "$(cat "$H/plainjs/TEMPLATE")" "template vanilla"
OUT=$(lines_since "$NEXT0")
expect_eq "vite lines" "$OUT" "▸ Creating the project with Vite…
\$ node npm-cli.js exec --yes -- create-vite@latest plainjs --template vanilla --no-interactive
Scaffolding project in plainjs...
▸ Installing packages (npm install)…
\$ node npm-cli.js install --no-audit --no-fund
added 2 packages

✔ plainjs is ready: http://plainjs.localhost:$AP/
  Starting the dev server (Run dev)…"
expect_true "dev server started" "wl_wait_log 'plainjs: npm run dev on port'"
wl_api POST /api/sites '{"Action": "dev-stop", "Name": "plainjs"}' >/dev/null
wl_api POST /api/sites '{"Action": "dev-stop", "Name": "slowpoke"}' >/dev/null

run_job '{"kind": "react", "name": "half"}'
expect_eq "failed generator" "$(job .error)" "node stopped with an error (code 1)"
expect_eq "failed lines end" "$(lines_since "$NEXT0" | tail -3)" "Error: template react exploded

✘ node stopped with an error (code 1)"
expect_true "half-made folder removed" "[ ! -e '$H/half' ]"
expect_eq "no meta for it" "$(jq -r '.half // "none"' "$ROOT/config/sites.json")" "none"

run_job '{"kind": "svelte", "name": "nopkg"}'
expect_eq "no package.json" "$(job .error)" "Vite didn't create the project. See the output above."
expect_true "empty project removed" "[ ! -e '$H/nopkg' ]"

# A generator that ends well having made nothing: no site, and nothing of it left.
run_job '{"kind": "next", "name": "ghost"}'
expect_eq "nothing made" "$(job .error)" \
  "create-next-app made no project: there is no package.json in htdocs/ghost. See the output above."
expect_eq "its last lines" "$(lines_since "$NEXT0" | tail -3)" "Success! Created ghost

✘ create-next-app made no project: there is no package.json in htdocs/ghost. See the output above."
expect_true "no folder for it" "[ ! -e '$H/ghost' ]"
expect_eq "no generator folder left" "$(ls -A "$ROOT/tmp" | grep -c '^newsite-')" 0

# ---- ZIP links ----
run_job "{\"kind\": \"zip\", \"name\": \"fromzip\", \"source\": \" http://127.0.0.1:$WP/site.zip \"}"
expect_eq "zip done" "$(job .done)" "http://fromzip.localhost:$AP/"
expect_eq "zip stripped" "$(cd "$H/fromzip" && find . -type f | sort | tr '\n' ' ')" "./css/a.css ./index.html "
expect_eq "zip stages" "$(lines_since "$NEXT0" | grep '^▸')" "▸ Downloading…
▸ Unpacking…"
# The archive's private folder goes with the job.
newsite_left() { ls -A "$ROOT/tmp" | grep -c newsite; }
expect_eq "tmp zip removed" "$(newsite_left)" 0

run_job "{\"kind\": \"zip\", \"name\": \"evilzip\", \"source\": \"http://127.0.0.1:$WP/evil.zip\"}"
expect_eq "evil zip done" "$(job .done)" "http://evilzip.localhost:$AP/"
expect_eq "evil zip content" "$(cd "$H/evilzip" && find . | sort | tr '\n' ' ')" ". ./link ./ok.txt "
expect_true "link is a file" "[ -f '$H/evilzip/link' ] && [ ! -L '$H/evilzip/link' ]"
expect_eq "nothing escaped" "$(find / -xdev \( -name 'evil1.txt' -o -name 'evil2.txt' -o -name 'evil3.txt' \) 2>/dev/null | wc -l)" 0

while IFS='|' read -r name src want; do
  run_job "{\"kind\": \"zip\", \"name\": \"$name\", \"source\": \"$src\"}"
  expect_eq "zip failure $name" "$(job .error)" "$want"
  expect_true "no folder for $name" "[ ! -e '$H/$name' ]"
  expect_eq "no tmp zip after $name" "$(newsite_left)" 0
done <<CASES
z1|ftp://127.0.0.1:$WP/site.zip|enter a link that starts with https://
z2|file:///etc/passwd|enter a link that starts with https://
z3|http://127.0.0.1:$WP/missing.zip|127.0.0.1:$WP answered 404 File not found
z4|http://127.0.0.1:$WP/junk.zip|that link isn't a zip file I can open: Unrecognized archive format
z5|http://127.0.0.1:$WP/lonely.zip|that link isn't a zip file I can open: the archive holds only the file index.php, not a folder
CASES

# ---- Git ----
REPO=$T/repo
git init -q -b main "$REPO"
echo '<?php echo "cloned";' > "$REPO/index.php"
ln -s ../../../../outside-target "$REPO/escape"
git -C "$REPO" add -A
git -C "$REPO" -c user.name=t -c user.email=t@t commit -qm one
run_job "{\"kind\": \"git\", \"name\": \"cloned\", \"source\": \"file://$REPO\"}"
expect_eq "git done" "$(job .done)" "http://cloned.localhost:$AP/"
expect_eq "git content" "$(cat "$H/cloned/index.php")" '<?php echo "cloned";'
expect_contains "git command line" "$(lines_since "$NEXT0")" "\$ git clone --depth 1 -- file://$REPO cloned"
expect_true "outside target not made" "[ ! -e '$ROOT/outside-target' ] && [ ! -e '$T/outside-target' ]"

while IFS='|' read -r name src want runs; do
  run_job "{\"kind\": \"git\", \"name\": \"$name\", \"source\": \"$src\"}"
  expect_eq "git failure $name" "$(job .error)" "$want"
  expect_true "no folder for $name" "[ ! -e '$H/$name' ]"
  expect_eq "git runs for $name" "$(lines_since "$NEXT0" | grep -c '^\$ git')" "$runs"
done <<CASES
g1|   |enter the repository address|0
g2|--upload-pack=touch $T/pwned|enter the repository address|0
g3| -oProxyCommand=touch $T/pwned|enter the repository address|0
g4|ext::sh -c touch% $T/pwned|git stopped with an error (code 128)|1
g5|file://$T/no-such-repo|git stopped with an error (code 128)|1
CASES
expect_true "no command ran" "[ ! -e '$T/pwned' ]"

# A clone whose Composer install fails still succeeds.
mkdir -p "$ROOT/tools"
echo '<?php fwrite(STDERR, "composer says no\n"); exit(2);' > "$ROOT/tools/composer.phar"
echo '{}' > "$REPO/composer.json"
git -C "$REPO" add -A && git -C "$REPO" -c user.name=t -c user.email=t@t commit -qm two
run_job "{\"kind\": \"git\", \"name\": \"withcomposer\", \"source\": \"file://$REPO\"}"
expect_eq "clone with failing composer" "$(job .done)" "http://withcomposer.localhost:$AP/"
OUT=$(lines_since "$NEXT0")
expect_contains "composer ran" "$OUT" "▸ Installing Composer packages…
\$ php composer.phar install --no-interaction
composer says no"

# ---- With Apache running the job reloads it, and the new site is served ----
if [ -x /usr/sbin/apache2 ]; then
  wl_api POST /api/module/apache/start "{}" >/dev/null
  if wl_wait_log "Apache is running"; then
    run_job '{"kind": "blank", "name": "served"}'
    expect_eq "reload stage" "$(lines_since "$NEXT0")" "▸ Reloading Apache…

✔ served is ready: http://served.localhost:$AP/"
    expect_contains "new site served" "$(curl -s -H "Host: served.localhost" "http://127.0.0.1:$AP/")" \
      "Your new site is ready."
  else
    fail "Apache didn't start"
  fi
fi

# ---- Under root every kind of site the job made is the worker's, for PHP to write into ----
if [ "$(id -u)" = 0 ]; then
  for s in "$N40" Plain_Page slowpoke plainjs fromzip evilzip cloned withcomposer served; do
    expect_eq "$s belongs to the worker" "$(find "$H/$s" ! -type l ! -user www-data | head -3)" ""
    expect_eq "$s can be read by the web servers" "$(stat -c %a "$H/$s")" 755
  done
  expect_eq "a folder put into htdocs by hand keeps its owner" "$(stat -c %U "$H/my-blog")" root
  expect_eq "the generators' folders are gone" "$(ls -A "$ROOT/tmp" | grep -c '^newsite-')" 0
fi

wl_quit
