#!/usr/bin/env bash
# A root panel whose sites belong to the worker account, which plants links in
# them to root-only files and folders: to a file, a folder, a build folder, a
# file inside a subfolder, root's backups and the panel's address file. Nothing
# from behind them reaches the site list (kind, served folder, dev script) or a
# backup, a tree made deep on purpose is backed up only down to a bound, and a
# deletion moves the sites with their links as links. Root's files stay as
# they were throughout: owner, mode and content.
source "$(dirname "$0")/../lib.sh"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
WORKER=www-data
id "$WORKER" >/dev/null 2>&1 || { echo "skipped: needs the $WORKER account"; exit 0; }
wl_setup
export WAIT_SECS=60
as_worker() { runuser -u "$WORKER" -- "$@"; }
H=$ROOT/htdocs

# ---- Root's own files, which nothing may reach ----
VAULT=$T/vault
mkdir -p "$VAULT/pub" "$VAULT/dist"
echo '{"devDependencies":{"react":"18"},"scripts":{"dev":"vite --root-secret"}}' > "$VAULT/package.json"
echo '<?php // root-secret' > "$VAULT/pub/index.php"
echo '<h1>root-secret</h1>' > "$VAULT/dist/index.html"
echo 'root-secret' > "$VAULT/notes.txt"
chmod 700 "$VAULT" "$VAULT/pub" "$VAULT/dist"
chmod 600 "$VAULT"/package.json "$VAULT"/pub/index.php "$VAULT"/dist/index.html "$VAULT"/notes.txt
wl_start
mkdir -p "$ROOT/backups/databases"
echo 'root-secret dump' > "$ROOT/backups/databases/shop.sql"
chmod 600 "$ROOT/backups/databases/shop.sql"
root_state() {
  { (cd "$VAULT" && find . -printf '%p %u:%g %m %s\n' && find . -type f -exec md5sum {} +)
    for f in "$ROOT/.panel-url" "$ROOT/backups/databases/shop.sql"; do
      stat -c '%n %U:%G %a %s' "$f" && md5sum "$f"
    done; } | sort
}
BEFORE=$(root_state)

# ---- Sites of the worker, as the panel makes them, with its links ----
# site: what it holds (a regular file, or "->" a link target).
mkdir -p "$H"
while IFS=' ' read -r site rel what; do
  mkdir -p "$H/$site/$(dirname "$rel")"
  chown -R "$WORKER:" "$H/$site"
  if [ "${what:0:2}" = '->' ]; then
    as_worker ln -s "${what:2}" "$H/$site/$rel"
  else
    printf '%s\n' "$what" | as_worker tee "$H/$site/$rel" >/dev/null
  fi
done <<EOF
laravel artisan x
laravel composer.json {}
laravel public ->$VAULT/pub
pkg package.json ->$VAULT/package.json
react package.json {"dependencies":{"react":"18"}}
react dist ->$VAULT/dist
react build/index.html ->$VAULT/dist/index.html
react src/app.js app
mixed index.php <?php echo 1;
mixed notes.txt ->$VAULT/notes.txt
mixed vault ->$VAULT
mixed src/app.js app
mixed src/panel-url ->$ROOT/.panel-url
mixed src/dump.sql ->$ROOT/backups/databases/shop.sql
EOF
as_worker sh -c "cd '$H/mixed' && mkdir -p \$(printf 'd/%.0s' \$(seq 140)) && echo deep > \$(printf 'd/%.0s' \$(seq 140))deep.txt && echo shallow > d/d/shallow.txt"

# ---- The site list ----
LIST=$(wl_api GET /api/sites)
expect_eq "the sites" "$(jq -c '[.[].name]' <<<"$LIST")" '["laravel","mixed","pkg","react"]'
site() { jq -c --arg n "$1" '.[] | select(.name == $n) | [.kind, .docRoot, .built, .dev.script]' <<<"$LIST"; }
expect_eq "public leads nowhere" "$(site laravel)" "[\"empty\",\"$H/laravel\",null,null]"
expect_eq "package.json leads nowhere" "$(site pkg)" "[\"empty\",\"$H/pkg\",null,null]"
expect_eq "dist and build/index.html lead nowhere" "$(site react)" "[\"react\",\"$H/react\",null,null]"
expect_eq "mixed is plain PHP" "$(site mixed)" "[\"php\",\"$H/mixed\",null,null]"
expect_not_contains "nothing of root's in the list" "$LIST" "root-secret"
expect_not_contains "no served folder outside htdocs" "$LIST" "$VAULT"

# ---- Backups ----
wl_mark_log
for s in laravel mixed pkg react; do wl_call POST /api/sites "{\"Action\": \"backup\", \"Name\": \"$s\"}"; done
for s in laravel mixed pkg react; do
  expect_true "$s backed up" "wl_wait_new_log 'Backup of $s saved'"
done
zip_of() { ls "$ROOT"/backups/sites/"$1"-*.zip; }
expect_eq "laravel: only its own files" "$(unzip -Z1 "$(zip_of laravel)")" $'laravel/artisan\nlaravel/composer.json'
expect_eq "pkg: nothing" "$(wl_new_log | grep -oF 'Backup of pkg saved (0 files)')" "Backup of pkg saved (0 files)"
expect_eq "react: only its own files" "$(unzip -Z1 "$(zip_of react)")" $'react/package.json\nreact/src/app.js'
DEEP=$(printf 'd/%.0s' $(seq 140))
expect_eq "mixed: only its own files, down to the bound" "$(unzip -Z1 "$(zip_of mixed)")" \
  $'mixed/d/d/shallow.txt\nmixed/index.php\nmixed/src/app.js'
expect_true "mixed: a file below the bound is left out" "! unzip -Z1 '$(zip_of mixed)' | grep -qF '${DEEP}deep.txt'"
for s in laravel mixed pkg react; do
  expect_not_contains "$s: nothing of root's in the zip" "$(unzip -p "$(zip_of "$s")" 2>/dev/null)" "root-secret"
done
expect_not_contains "no token in a zip" "$(unzip -p "$(zip_of mixed)")" "$(cat "$ROOT/.panel-url")"

# ---- Deletion ----
for s in laravel mixed pkg react; do
  wl_call POST /api/sites "{\"Action\": \"delete\", \"Name\": \"$s\"}"
  expect_eq "delete $s" "$BODY" '{"ok":true}'
done
expect_eq "htdocs emptied of them" "$(wl_api GET /api/sites)" "[]"
GONE=$(ls -d "$ROOT"/backups/deleted/mixed-*)
expect_true "links moved as links" "[ -L '$GONE/vault' ] && [ -L '$GONE/notes.txt' ] && [ -L '$GONE/src/panel-url' ]"
expect_eq "the moved site is still the worker's" "$(stat -c %U "$GONE" "$GONE/src/app.js")" $'www-data\nwww-data'
expect_eq "root's files as they were" "$(root_state)" "$BEFORE"

wl_quit
