#!/usr/bin/env bash
# The sites endpoint's list, backups (regular files only, no node_modules,
# links not followed, the database dump beside the files), deletion into
# backups/deleted/ and the hosts-file update against a hosts file of the test.
# Backups are private to the panel's account, a failed one (a full disk) is
# reported and leaves nothing, and one cut short by kill -9 never stands
# under a backup's name.
source "$(dirname "$0")/../lib.sh"

wl_setup '"tld": "test"'
# A small file system for the full-disk case, mounted while that case runs.
FULL=$ROOT/backups/sites
unmount_full() { mountpoint -q "$FULL" && umount "$FULL"; return 0; }
trap 'unmount_full; wl_cleanup' EXIT
export WAIT_SECS=60
export WENDLOR_HOSTS_FILE=$T/hosts
printf '127.0.0.1 localhost\n\n\n' > "$WENDLOR_HOSTS_FILE"
H=$ROOT/htdocs
mkdir -p "$ROOT/config"
echo '{}' > "$ROOT/config/sites.json"
# What an older version left: folders and files open to every account, and a
# deleted site with modes of its own.
mkdir -p "$ROOT/backups/sites" "$ROOT/backups/databases/daily/2020-01-01" "$ROOT/backups/deleted/old-1/sub"
echo old > "$ROOT/backups/sites/old-20200101-000000.zip"
echo dump > "$ROOT/backups/databases/daily/2020-01-01/shop-20200101-000000.sql"
echo page > "$ROOT/backups/deleted/old-1/sub/index.php"
chmod -R u=rwX,go=rX "$ROOT/backups"
chmod 0775 "$ROOT/backups/deleted/old-1/sub"
chmod 0664 "$ROOT/backups/deleted/old-1/sub/index.php"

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
# Private: the folders 0700 and the files 0600, older ones tightened too; a
# deleted site's own folder keeps its modes (it may go back into htdocs/).
expect_eq "modes under backups" "$(find "$ROOT/backups" -printf '%P %m\n' | sed -E 's/blog-[0-9-]+\.zip/blog.zip/' | sort)" \
" 700
databases 700
databases/daily 700
databases/daily/2020-01-01 700
databases/daily/2020-01-01/shop-20200101-000000.sql 600
deleted 700
deleted/old-1 755
deleted/old-1/sub 775
deleted/old-1/sub/index.php 664
sites 700
sites/blog.zip 600
sites/old-20200101-000000.zip 600"
expect_true "another account can't read a backup" "! runuser -u nobody -- cat '$ZIP'"

# A site whose folder is a link: that folder is the site; links inside it stay out.
mkdir -p "$T/project/src"
echo '<?php' > "$T/project/index.php"
echo 'x' > "$T/project/src/app.js"
ln -s "$H/outside/secret.txt" "$T/project/secret.txt"
ln -s "$T/project" "$H/linked"
wl_mark_log
post '{"Action": "backup", "Name": "linked"}'
expect_true "linked site backed up" "wl_wait_new_log 'Backup of linked saved (2 files)'"
expect_eq "linked site's entries" "$(unzip -Z1 "$(ls "$ROOT"/backups/sites/linked-*.zip)")" $'linked/index.php\nlinked/src/app.js'
rm "$H/linked"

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

# ---- A full disk ----
# The archive doesn't fit: an error naming the site, and no file left behind.
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$H/bigsite"
  head -c 3M /dev/urandom > "$H/bigsite/big.bin"
  echo small > "$H/bigsite/small.txt"
  ls -A "$FULL" > "$T/before-full"
  mount -t tmpfs -o size=1m,mode=0755 tmpfs "$FULL"
  wl_mark_log
  post '{"Action": "backup", "Name": "bigsite"}'
  expect_true "full disk reported" "wl_wait_new_log 'Backup of bigsite failed'"
  expect_eq "full disk lines" "$(wl_new_log | grep -F '[sites]')" \
"[sites] info    Backing up bigsite…
[sites] error   Backup of bigsite failed: no space left on device"
  expect_eq "nothing left on the full disk" "$(ls -A "$FULL")" ""
  rm "$H/bigsite/big.bin"
  wl_mark_log
  post '{"Action": "backup", "Name": "bigsite"}'
  expect_true "a backup that fits is saved there" "wl_wait_new_log 'Backup of bigsite saved (1 files)'"
  expect_true "and is sound" "unzip -tq \"\$(ls '$FULL'/bigsite-*.zip)\""
  expect_eq "the mounted folder is private" "$(stat -c %a "$FULL")" 700
  unmount_full
  expect_eq "backups before the mount untouched" "$(ls -A "$FULL")" "$(cat "$T/before-full")"
  rm -r "$H/bigsite"
else
  echo "SKIP: the full-disk backup needs root to mount a small file system"
fi

# ---- A backup cut short ----
# kill -9 while the archive is written: no file stands under a backup's name,
# and the next backup into the folder clears the leftover away.
mkdir -p "$H/big"
head -c 256M /dev/urandom > "$H/big/data.bin"
post '{"Action": "backup", "Name": "big"}'
part() { ls -A "$ROOT/backups/sites" | grep -E '^\.big-[0-9]{8}-[0-9]{6}\.zip\.part-' ; }
part_written() { local p; p=$(part) && [ -s "$ROOT/backups/sites/$p" ]; }
expect_true "the backup is being written" "wl_wait_for part_written"
kill -9 "$PANEL_PID"
wait "$PANEL_PID" 2>/dev/null
PANEL_PID=
expect_eq "no backup under its name" "$(ls "$ROOT/backups/sites" | grep -c '^big-')" 0
expect_eq "the leftover is private" "$(stat -c %a "$ROOT/backups/sites/$(part)")" 600
rm -r "$H/big"
wl_start
wl_mark_log
post '{"Action": "backup", "Name": "empty-site"}'
expect_true "next backup saved" "wl_wait_new_log 'Backup of empty-site saved'"
expect_eq "leftover cleared" "$(part)" ""
sound() { /usr/bin/python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' "$1"; }
for f in "$ROOT"/backups/sites/*.zip; do
  [ "$(basename "$f")" = old-20200101-000000.zip ] && continue
  expect_true "complete backup $(basename "$f")" "sound '$f'"
done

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
  if WAIT_SECS=$WL_MYSQL_START_SECS wl_wait_log "MySQL is running on 127.0.0.1:$P"; then
    mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$P" -u root -e \
      'CREATE DATABASE wp_shop; CREATE TABLE wp_shop.t (v TEXT); INSERT INTO wp_shop.t VALUES ("from the shop")'
    # Every name made directly in tmp/ while the backup runs: the dump must
    # pass only through a private folder there, never a name of its own.
    /usr/bin/python3 - "$ROOT/tmp" "$T/tmp-names" <<'PY' &
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
if libc.inotify_add_watch(fd, sys.argv[1].encode(), 0x100 | 0x80) < 0:  # created, moved in
    sys.exit(1)
out = open(sys.argv[2], "w", buffering=1)
out.write("(watching)\n")
while True:
    buf = os.read(fd, 65536)
    i = 0
    while i < len(buf):
        _, _, _, n = struct.unpack_from("iIII", buf, i)
        out.write(buf[i + 16:i + 16 + n].rstrip(b"\0").decode() + "\n")
        i += 16 + n
PY
    WATCH_PID=$!
    expect_true "tmp/ watched" "wl_wait_for \"grep -q watching '$T/tmp-names'\""
    wl_mark_log
    post '{"Action": "backup", "Name": "shop"}'
    expect_true "shop backed up with MySQL running" "wl_wait_new_log 'Backup of shop saved (1 files)'"
    # Events come in order: once this one is written, all of the backup's are.
    touch "$ROOT/tmp/watch-end"
    expect_true "watch caught up" "wl_wait_for \"grep -q '^watch-end$' '$T/tmp-names'\""
    kill "$WATCH_PID"
    wait "$WATCH_PID" 2>/dev/null
    rm -f "$ROOT/tmp/watch-end"
    WARN=$(wl_new_log | grep -F "The database wasn't included" || true)
    if [[ "$WARN" == *"aren't available in this build"* ]]; then
      echo "SKIP: the database dump in the backup: the MariaDB tools here are still placeholders ($WARN)"
    else
      expect_eq "no warning" "$WARN" ""
      NEWZIP=$(ls -t "$ROOT"/backups/sites/shop-*.zip | head -1)
      expect_eq "dump beside the files" "$(unzip -Z1 "$NEWZIP")" $'shop/index.php\nshop-database.sql'
      expect_contains "dump content" "$(unzip -p "$NEWZIP" shop-database.sql)" "from the shop"
      expect_eq "dump removed from tmp" "$(ls -A "$ROOT/tmp" | grep -c 'wp_shop\|site-dump')" 0
      expect_eq "made in a private folder" "$(grep -c '^\.site-dump\.part-[0-9a-f]*$' "$T/tmp-names")" 1
      expect_eq "never directly in tmp" "$(grep -c wp_shop "$T/tmp-names")" 0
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
# A name is never cut short on its way to a path: a control character in it is
# refused, and the site its first part names stays where it is.
mkdir -p "$H/keepme"
while IFS='|' read -r name want; do
  post "{\"Action\": \"delete\", \"Name\": \"$name\"}"
  expect_eq "delete $name" "$STATUS $(jq -r .error <<<"$BODY")" "400 $want"
done <<'CASES'
../x|invalid site name
.git|invalid site name
a/b|invalid site name
wendlor|invalid site name
ghost|site "ghost" not found
keepme\u0000-not-this-one|invalid site name
keepme\u0009|invalid site name
CASES
expect_true "keepme stays" "[ -d '$H/keepme' ] && ! ls -d '$ROOT'/backups/deleted/keepme* 2>/dev/null"
rm -r "$H/keepme"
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
expect_eq "its mode kept, the deleted-sites folder private" \
  "$(stat -c %a "$ROOT"/backups/deleted/shop-* "$ROOT/backups/deleted")" $'755\n700'
# The same name deleted twice in one second never lands on the first one.
mkdir -p "$H/twice" && post '{"Action": "delete", "Name": "twice"}'
mkdir -p "$H/twice" && post '{"Action": "delete", "Name": "twice"}'
expect_eq "second delete in the same second" "$BODY" '{"ok":true}'
expect_eq "two folders" "$(ls -d "$ROOT"/backups/deleted/twice-* | wc -l)" 2

wl_quit
