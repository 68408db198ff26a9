#!/usr/bin/env bash
# The sites endpoint's list, backups (regular files only, no node_modules,
# links not followed, the database dump beside the files), deletion into
# backups/deleted/ and the hosts-file update against a hosts file of the test.
source "$(dirname "$0")/../lib.sh"

wl_setup '"tld": "test"'
export WAIT_SECS=60
export WENDLOR_HOSTS_FILE=$T/hosts
printf '127.0.0.1 localhost\n\n\n' > "$WENDLOR_HOSTS_FILE"
H=$ROOT/htdocs
mkdir -p "$ROOT/config"
echo '{}' > "$ROOT/config/sites.json"

wl_start
post() { wl_call POST /api/sites "$1"; }
entries() { /usr/bin/python3 -c 'import sys, zipfile; [print(i.filename, oct(i.external_attr >> 16 & 0o777), i.compress_type) for i in zipfile.ZipFile(sys.argv[1]).infolist()]' "$1"; }

# ---- The list ----
rm -rf "$H"/*
expect_eq "no sites" "$(wl_api GET /api/sites)" "[]"

mkdir -p "$H/blog/b/node_modules/x" "$H/blog/node_modules/pkg" "$H/blog/empty" "$H/blog/a" "$H/outside"
echo '<?php echo "blog";' > "$H/blog/index.php"
echo one > "$H/blog/a/one.txt"
chmod 0600 "$H/blog/a/one.txt"
echo zwei > "$H/blog/B.txt"
echo deep > "$H/blog/b/node_modules/x/skip.js"
echo dep > "$H/blog/node_modules/pkg/index.js"
echo secret > "$H/outside/secret.txt"
ln -s "$H/outside" "$H/blog/linkdir"
ln -s "$H/outside/secret.txt" "$H/blog/link.txt"
mkfifo "$H/blog/pipe"
mkdir -p "$H/empty-site" "$H/shop"
expect_eq "site names" "$(wl_api GET /api/sites | jq -c '[.[].name]')" '["blog","empty-site","outside","shop"]'

# ---- Backups ----
wl_mark_log
post '{"Action": "backup", "Name": "blog"}'
expect_eq "backup answers at once" "$BODY" '{"ok":true}'
expect_true "backup saved" "wl_wait_new_log 'Backup of blog saved'"
ZIP=$(ls "$ROOT"/backups/sites/blog-*.zip)
expect_eq "backup lines" "$(wl_new_log | grep -F '[sites]')" \
"[sites] info    Backing up blog…
[sites] ok      Backup of blog saved (3 files): $ZIP"
expect_true "name has the stamp" "[[ '$(basename "$ZIP")' =~ ^blog-[0-9]{8}-[0-9]{6}\.zip$ ]]"
expect_eq "entries: regular files only, byte order, depth first, deflated" "$(entries "$ZIP")" \
"blog/B.txt 0o644 8
blog/a/one.txt 0o600 8
blog/index.php 0o644 8"
expect_eq "content" "$(unzip -p "$ZIP" blog/a/one.txt)" "one"
expect_true "zip is sound" "unzip -tq '$ZIP'"

# An empty folder gives an empty archive; two backups in one second get two names.
wl_mark_log
post '{"Action": "backup", "Name": "empty-site"}'
post '{"Action": "backup", "Name": "empty-site"}'
expect_true "two backups" "wl_wait_for '[ \$(wl_new_log | grep -c \"Backup of empty-site saved (0 files)\") = 2 ]'"
expect_eq "two archives" "$(ls "$ROOT"/backups/sites/empty-site-*.zip | wc -l)" 2
expect_eq "different names" "$(wl_new_log | grep -oE 'empty-site-[0-9-]+\.zip' | sort -u | wc -l)" 2

# Errors go to the log only.
wl_mark_log
post '{"Action": "backup", "Name": "../x"}'
post '{"Action": "backup", "Name": "ghost"}'
expect_true "bad name logged" "wl_wait_new_log '[sites] error   invalid site name'"
expect_true "missing site logged" "wl_wait_new_log 'not found'"
expect_eq "its text" "$(wl_new_log | grep -F 'not found')" '[sites] error   site "ghost" not found'

# A site with a database: the dump beside the files, or a warning when it can't be made.
cat > "$ROOT/config/sites.json" <<'JSON'
{"shop": {"db": "wp_shop", "kind": "wordpress"}}
JSON
echo shop > "$H/shop/index.php"
wl_mark_log
post '{"Action": "backup", "Name": "shop"}'
expect_true "shop backed up" "wl_wait_new_log 'Backup of shop saved (1 files)'"
expect_true "dump failure is a warning" "wl_new_log | grep -qF '[sites] warn    The database wasn'\''t included: '"
SHOPZIP=$(ls "$ROOT"/backups/sites/shop-*.zip)
expect_eq "files alone" "$(unzip -Z1 "$SHOPZIP")" "shop/index.php"

if command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ]; then
  P=$(jq -r .mysqlPort "$ROOT/wendlor.json")
  wl_api POST /api/module/mysql/start "{}" >/dev/null
  if wl_wait_log "MySQL is running on 127.0.0.1:$P"; then
    mariadb --no-defaults -S "$ROOT/tmp/mysql.sock" -u root -e \
      'CREATE DATABASE wp_shop; CREATE TABLE wp_shop.t (v TEXT); INSERT INTO wp_shop.t VALUES ("from the shop")'
    wl_mark_log
    post '{"Action": "backup", "Name": "shop"}'
    expect_true "shop backed up with MySQL running" "wl_wait_new_log 'Backup of shop saved (1 files)'"
    WARN=$(wl_new_log | grep -F "The database wasn't included" || true)
    if [[ "$WARN" == *"aren't available in this build"* ]]; then
      echo "SKIP: the database dump in the backup: the MariaDB tools here are still placeholders ($WARN)"
    else
      expect_eq "no warning" "$WARN" ""
      NEWZIP=$(ls -t "$ROOT"/backups/sites/shop-*.zip | head -1)
      expect_eq "dump beside the files" "$(unzip -Z1 "$NEWZIP")" $'shop/index.php\nshop-database.sql'
      expect_contains "dump content" "$(unzip -p "$NEWZIP" shop-database.sql)" "from the shop"
      expect_eq "dump removed from tmp" "$(ls "$ROOT/tmp" | grep -c '^wp_shop-.*\.sql$')" 0
    fi
  else
    fail "MySQL didn't start"
  fi
fi

# ---- The hosts file ----
wl_mark_log
post '{"Action": "hosts"}'
expect_eq "hosts answers at once" "$BODY" '{"ok":true}'
expect_true "hosts updated" "wl_wait_new_log '[panel] ok      Hosts file updated. Your .test addresses work now.'"
expect_eq "hosts content" "$(cat "$WENDLOR_HOSTS_FILE")" "127.0.0.1 localhost

# Wendlor Panel start
127.0.0.1 blog.test www.blog.test
127.0.0.1 empty-site.test www.empty-site.test
127.0.0.1 outside.test www.outside.test
127.0.0.1 shop.test www.shop.test
# Wendlor Panel end"
BEFORE=$(stat -c %Y.%i "$WENDLOR_HOSTS_FILE")
sleep 1
post '{"Action": "hosts"}'
expect_true "second update changes nothing" "wl_wait_new_log '[panel] ok      The hosts file is already up to date.'"
expect_eq "file untouched" "$(stat -c %Y.%i "$WENDLOR_HOSTS_FILE")" "$BEFORE"

# ---- Deletion ----
while IFS='|' read -r name want; do
  post "{\"Action\": \"delete\", \"Name\": \"$name\"}"
  expect_eq "delete $name" "$STATUS $(jq -r .error <<<"$BODY")" "400 $want"
done <<'CASES'
../x|invalid site name
.git|invalid site name
a/b|invalid site name
wendlor|invalid site name
ghost|site "ghost" not found
CASES
wl_mark_log
post '{"action": "delete", "name": "shop"}'
expect_eq "delete answers" "$BODY" '{"ok":true}'
expect_true "shop moved" "[ ! -e '$H/shop' ] && ls -d '$ROOT'/backups/deleted/shop-[0-9]*-[0-9]* >/dev/null"
expect_eq "metadata entry gone" "$(cat "$ROOT/config/sites.json")" "{}"
post '{"Action": "delete", "Name": "outside"}'
expect_eq "delete lines" "$(wl_new_log | grep -F 'Moved')" \
"[panel] ok      Moved shop to backups/deleted. Its database wp_shop was kept (delete it on the Databases page if you don't need it).
[panel] ok      Moved outside to backups/deleted."
expect_true "folder moved whole" "[ \"\$(cat '$ROOT'/backups/deleted/shop-*/index.php)\" = shop ]"
# The same name deleted twice in one second never lands on the first one.
mkdir -p "$H/twice" && post '{"Action": "delete", "Name": "twice"}'
mkdir -p "$H/twice" && post '{"Action": "delete", "Name": "twice"}'
expect_eq "second delete in the same second" "$BODY" '{"ok":true}'
expect_eq "two folders" "$(ls -d "$ROOT"/backups/deleted/twice-* | wc -l)" 2

wl_quit
