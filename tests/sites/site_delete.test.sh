#!/usr/bin/env bash
# Deleting a site under a root panel ends everything that runs for it first:
# a new-site job's npm install in the site, and a helper that a dev server's
# script left in a session of its own, holding the output pipe. The delete
# answers once those processes are gone, and nothing runs in the site
# afterwards. Then htdocs/ on a file system of its own (a tmpfs in a private
# mount namespace around the test): the site is copied to backups/deleted/,
# whole, and removed from htdocs/.
source "$(dirname "$0")/../lib.sh"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
if [ -z "${WL_OWN_MOUNTS:-}" ]; then
  unshare -m true 2>/dev/null || { echo "SKIP: needs mount namespaces"; exit 0; }
  exec env WL_OWN_MOUNTS=1 unshare -m --propagation private bash "$0" "$@"
fi

wl_setup
export WAIT_SECS=60
H=$ROOT/htdocs
mkdir -p "$H"

# A stand-in Node.js in the root folder's node/: create-vite makes a project,
# "npm install" says it began and then works until it is ended, "npm run dev"
# leaves a helper in a session of its own that keeps the output, then serves
# nothing until it is ended. Each writes its PID where the test looks.
mkdir -p "$ROOT/node/bin" "$ROOT/node/lib/node_modules/npm/bin"
echo '// npm' > "$ROOT/node/lib/node_modules/npm/bin/npm-cli.js"
# Under the root folder, so that what the stand-in leaves running is ended with the test.
MARKS=$ROOT/marks
mkdir -p "$MARKS"
chmod 777 "$MARKS"  # the stand-in runs as the worker account
{ echo '#!/bin/sh'; echo "MARKS='$MARKS'"; cat; } > "$ROOT/node/bin/node" <<'SH'
shift  # npm-cli.js
case "$1 $2 $3 $4" in
  "exec --yes -- create-vite@latest")
    mkdir -p "$5" && echo '{"scripts": {"dev": "vite"}, "devDependencies": {"vite": "*"}}' > "$5/package.json" ;;
  "install --no-audit --no-fund ")
    echo $$ > "$MARKS/install"
    while :; do sleep 0.2; done ;;
  "run dev"*)
    (setsid sh -c 'echo $$ > "$0/helper"; echo helper up; while :; do sleep 0.2; done' "$MARKS" &)
    while :; do sleep 0.2; done ;;
  *) echo "unexpected: $*"; exit 9 ;;
esac
SH
chmod 755 "$ROOT/node/bin/node"

# helper: a worker's project with its packages in place, so "dev" starts at once.
mkdir -p "$H/helper/node_modules"
echo '{"name": "helper", "scripts": {"dev": "node server.js"}}' > "$H/helper/package.json"
chown -R www-data:www-data "$H/helper"

wl_start
post() { wl_call POST /api/sites "$1"; }
job() { wl_api GET /api/newsite | jq -r "$1"; }
# The processes whose working folder is in the folder given.
working_in() {
  for p in /proc/[0-9]*; do readlink "$p/cwd"; done 2>/dev/null | grep -F "$1"
}
# Whether the process runs: an ended one may wait a while as a zombie for its reaper.
alive() { [ -n "$1" ] && [ -n "$(ps -o stat= -p "$1" | grep -v '^Z')" ]; }

# ---- A new-site job's npm install ends with its deleted site ----
wl_call POST /api/newsite '{"Kind": "vite", "Name": "shop"}'
expect_eq "the job starts" "$BODY" '{"ok":true}'
wl_wait_for "[ -s '$MARKS/install' ]" || fail "npm install runs in the new site"
INSTALL=$(cat "$MARKS/install")
post '{"Action": "delete", "Name": "shop"}'
expect_eq "the delete answers" "$BODY" '{"ok":true}'
expect_true "the install has ended" "! alive '$INSTALL'"
expect_eq "nothing runs in the deleted site" "$(working_in "$ROOT/backups/deleted/shop-")" ""
# A new site of that name, made as the job ends, is none of the job's business.
mkdir "$H/shop" && echo new > "$H/shop/index.html"
wl_wait_for '[ "$(job .busy)" = false ]' || fail "the job ends"
expect_eq "the job's error" "$(job .error)" "shop was deleted while it was being made"
expect_eq "the new shop is left alone" "$(cat "$H/shop/index.html" 2>&1)" new
rm -rf "$H/shop"

# ---- A helper in a session of its own holds the dev server's output ----
post '{"Action": "dev-start", "Name": "helper"}'
expect_eq "dev-start answers" "$BODY" '{"ok":true}'
wl_wait_for "[ -s '$MARKS/helper' ]" || fail "the dev script's helper runs"
HELPER=$(cat "$MARKS/helper")
expect_eq "the helper is the worker's, in a session of its own" "$(ps -o user=,sid= -p "$HELPER" | awk '{print $1, ($2 == '"$HELPER"')}')" \
  "www-data 1"
wl_mark_log
post '{"Action": "delete", "Name": "helper"}'
expect_eq "the delete answers ok" "$BODY" '{"ok":true}'
expect_true "the helper has ended" "! alive '$HELPER'"
expect_eq "nothing runs in the deleted site" "$(working_in "$ROOT/backups/deleted/helper-")" ""
expect_true "the dev server stopped" "wl_new_log | grep -qF '[node] ok      helper: dev server stopped.'"
expect_eq "no longer listed" "$(wl_api GET /api/sites | jq -c '.[] | select(.name == "helper")')" ""

# ---- htdocs/ on a file system of its own ----
wl_quit
mount -t tmpfs -o mode=0755,size=16m wendlor-htdocs "$H" || { fail "htdocs mounted as a tmpfs"; exit 1; }
trap 'wl_quit; umount -l "$H"; wl_cleanup' EXIT
mkdir -p "$H/blog/css" "$H/blog/node_modules/x"
echo '<?php echo "blog";' > "$H/blog/index.php"
echo 'body{}' > "$H/blog/css/a.css"
echo 'module.exports = 1' > "$H/blog/node_modules/x/index.js"
ln -s index.php "$H/blog/alias.php"
ln -s /etc/shadow "$H/blog/planted"
chmod 640 "$H/blog/css/a.css"
touch -d '2020-01-02 03:04:05' "$H/blog/index.php"
chown -R www-data:www-data "$H/blog"
BEFORE=$(cd "$H/blog" && find . -printf '%p %y %U %m %l\n' | sort; md5sum index.php css/a.css node_modules/x/index.js)
wl_start
wl_mark_log
post '{"Action": "delete", "Name": "blog"}'
expect_eq "deleted across file systems" "$BODY" '{"ok":true}'
COPY=$(ls -d "$ROOT/backups/deleted/blog-"* 2>/dev/null)
expect_true "the copy is there" "[ -d '$COPY' ]"
expect_eq "the copy is the site, whole" "$(cd "$COPY" && find . -printf '%p %y %U %m %l\n' | sort; md5sum index.php css/a.css node_modules/x/index.js)" "$BEFORE"
expect_eq "times kept" "$(stat -c %y "$COPY/index.php" | cut -c1-19)" "2020-01-02 03:04:05"
expect_eq "nothing of it in htdocs" "$(ls -A "$H")" ""
expect_true "the log says where it went" \
  "wl_new_log | grep -qF '[panel] ok      Copied blog to backups/deleted/$(basename "$COPY") and removed it from htdocs'"
expect_eq "no longer listed" "$(wl_api GET /api/sites | jq -c '.[] | select(.name == "blog")')" ""
