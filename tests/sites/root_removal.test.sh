#!/usr/bin/env bash
# Under a root panel the trees the worker account can change go with the
# worker's rights alone. The worker moves a folder of root's into each: root's
# folder in a place open to all, sticky, so the worker may move it but not
# delete root's file and folder in it. One goes into the generator's folder
# of a job that succeeds, one into the project of a job that then fails, one
# into a generator's folder left in tmp/ before the panel restarts. Root's
# entries are all still there afterwards, and the panel's log names them.
source "$(dirname "$0")/../lib.sh"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
id www-data >/dev/null 2>&1 || { echo "skipped: needs the www-data account"; exit 0; }

wl_setup
H=$ROOT/htdocs
SHARED=$T/shared
mkdir -m 0777 "$SHARED"
for f in generators project leftover; do
  mkdir -p "$SHARED/$f/sub"
  echo "root's" > "$SHARED/$f/file"
  echo "root's" > "$SHARED/$f/sub/file"
  chmod 1777 "$SHARED/$f"
done
# What is left of root's in a moved folder, wherever it went.
roots_entries() {
  (cd "$1" && stat -c '%n %U' file sub sub/file && cat file sub/file) 2>&1 | tr '\n' ' '
}
ROOTS="file root sub root sub/file root root's root's "

# A stand-in for Node.js, run as the worker: its generator makes the project
# and moves root's folder into the generator's folder or into the project.
mkdir -p "$ROOT/node/bin" "$ROOT/node/lib/node_modules/npm/bin"
echo '// npm' > "$ROOT/node/lib/node_modules/npm/bin/npm-cli.js"
{ echo '#!/bin/sh'; echo "SHARED='$SHARED'"; cat; } > "$ROOT/node/bin/node" <<'SH'
shift  # npm-cli.js
case "$1 $2 $3 $4 $5" in
  "exec --yes -- create-next-app@latest made")
    mkdir made && echo '{"name": "made"}' > made/package.json && mv "$SHARED/generators" . || exit 7 ;;
  "exec --yes -- create-next-app@latest failed")
    mkdir failed && mv "$SHARED/project" failed/ || exit 7 ;;
  run*) exit 0 ;;
  *) echo "unexpected: $*"; exit 9 ;;
esac
SH
chmod 755 "$ROOT/node/bin/node"

wl_start

# ---- Into the generator's folder, during a job that succeeds ----
wl_run_job '{"kind": "next", "name": "made"}'
expect_eq "the job succeeds" "$(wl_job .error)" null
WAIT_SECS=30 wl_wait_log "Some of tmp/newsite-" || fail "the log names what stayed of the generator's folder"
expect_eq "root's entries in the generator's folder" "$(roots_entries "$(ls -d "$ROOT"/tmp/newsite-*/generators)")" "$ROOTS"
expect_contains "the log names root's file" "$(cat "$ROOT/logs/panel.log")" "/generators/sub/file"

# ---- Into the project of a job that then fails ----
wl_run_job '{"kind": "next", "name": "failed"}'
expect_eq "the job fails" "$(wl_job .error)" \
  "create-next-app made no project: there is no package.json in htdocs/failed. See the output above."
WAIT_SECS=30 wl_wait_log "Some of htdocs/failed couldn't be removed:" || fail "the log names what stayed of the project"
expect_eq "root's entries in the failed project" "$(roots_entries "$H/failed/project")" "$ROOTS"
expect_contains "the log names root's file" "$(cat "$ROOT/logs/panel.log")" "$H/failed/project/sub/file"

# ---- Into a generator's folder left in tmp/, before a restart ----
LEFT=$ROOT/tmp/newsite-left
mkdir -m 0700 "$LEFT"
chown www-data:www-data "$LEFT"
setpriv --reuid=www-data --regid=www-data --init-groups -- mv "$SHARED/leftover" "$LEFT/" || fail "the worker moves root's folder"
wl_quit
wl_start
WAIT_SECS=30 wl_wait_log "$LEFT/leftover/sub/file" || fail "the log names what stayed in tmp/"
expect_eq "root's entries in the folder left in tmp/" "$(roots_entries "$LEFT/leftover")" "$ROOTS"

wl_quit
