#!/usr/bin/env bash
# Under a root panel the real Composer makes a Laravel project as the worker
# account, and the project lands in htdocs/ whole, the worker's, also when
# htdocs/ is a file system of its own (as a container's volume is): here a
# tmpfs in a private mount namespace around the whole test. Packages come
# from an artifact repository of zips, Packagist off in the worker's own
# Composer settings. The project's own script, which Composer runs, reads the
# panel's php.ini and keeps its temporary files in the worker's folder. The
# project's first page, through Apache and through Nginx, writes the
# framework's log.
source "$(dirname "$0")/../lib.sh"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
for p in /usr/bin/composer /usr/sbin/apache2 /usr/sbin/nginx /usr/bin/php-cgi; do
  [ -x "$p" ] || { echo "SKIP: $p is needed"; exit 0; }
done
if [ -z "${WL_OWN_MOUNTS:-}" ]; then
  unshare -m true 2>/dev/null || { echo "SKIP: needs mount namespaces"; exit 0; }
  exec env WL_OWN_MOUNTS=1 unshare -m --propagation private bash "$0" "$@"
fi

wl_setup
AP=$(jq .apachePort "$ROOT/wendlor.json")
NP=$(jq .nginxPort "$ROOT/wendlor.json")
H=$ROOT/htdocs
mkdir -p "$H"
mount -t tmpfs -o mode=0755,size=64m wendlor-htdocs "$H" || { fail "htdocs mounted as a tmpfs"; exit 1; }
# The mount goes with the namespace; it is taken away first so the test's folder can go.
trap 'wl_quit; umount -l "$H"; wl_cleanup' EXIT
expect_true "htdocs is a file system of its own" "[ \"\$(stat -c %d '$H')\" != \"\$(stat -c %d '$ROOT')\" ]"

# ---- Fixtures: laravel/laravel and the one package it needs, as zips ----
ART=$T/artifacts
mkdir -p "$ART"
/usr/bin/python3 - "$ART" <<'PY'
import os, sys, zipfile
def pack(name, files):
    with zipfile.ZipFile(os.path.join(sys.argv[1], name), "w") as z:
        for path, text in files.items():
            info = zipfile.ZipInfo(path)
            info.external_attr = 0o644 << 16
            z.writestr(info, text)
pack("laravel-11.0.0.zip", {
    "laravel/composer.json": '{"name": "laravel/laravel", "version": "11.0.0", "type": "project",'
                             ' "require": {"wendlor/tiny": "^1.0"},'
                             ' "scripts": {"post-create-project-cmd": ["@php artisan"]}}',
    "laravel/artisan": "<?php\necho 'php.ini: ', php_ini_loaded_file(), ', temp: ', sys_get_temp_dir(), PHP_EOL;\n",
    "laravel/public/index.php": "<?php\nrequire __DIR__ . '/../vendor/autoload.php';\n"
                                "file_put_contents(__DIR__ . '/../storage/logs/laravel.log',"
                                " Wendlor\\Tiny\\Log::line($_GET['via']), FILE_APPEND) or exit('no write');\n"
                                "echo 'logged';\n",
    "laravel/storage/logs/.gitignore": "*\n!.gitignore\n",
})
pack("tiny-1.0.0.zip", {
    "tiny/composer.json": '{"name": "wendlor/tiny", "version": "1.0.0",'
                          ' "autoload": {"psr-4": {"Wendlor\\\\Tiny\\\\": "src/"}}}',
    "tiny/src/Log.php": "<?php\nnamespace Wendlor\\Tiny;\nclass Log {\n"
                        "  public static function line(string $via): string {"
                        " return '[' . date('c') . '] local.INFO: served by ' . $via . PHP_EOL; }\n}\n",
})
PY
# The worker's own Composer settings, in its home (tmp/home), as its owner would write them.
mkdir -p "$ROOT/tmp/home/.composer"
cat > "$ROOT/tmp/home/.composer/config.json" <<JSON
{"repositories": {"packagist.org": false, "fixtures": {"type": "artifact", "url": "$ART"}}}
JSON
chown -R www-data:www-data "$ROOT/tmp/home"
chmod 700 "$ROOT/tmp/home"
# The system's Composer stands in for the downloaded composer.phar.
mkdir -p "$ROOT/tools"
ln -s /usr/bin/composer "$ROOT/tools/composer.phar"

wl_start
for m in apache:Apache nginx:Nginx; do
  wl_api POST "/api/module/${m%%:*}/start" '{}' >/dev/null
  WAIT_SECS=60 wl_wait_log "${m#*:} is running" || fail "${m#*:} starts"
done

# ---- new laravel: ready only with the project in htdocs/ ----
OUT=$(wl_cli new laravel shop 2>&1; echo "rc=$?")
expect_eq "the job's end" "$(tail -2 <<<"$OUT")" "Ready: http://shop.localhost:$AP/
rc=0"
LINES=$(wl_api GET '/api/newsite?since=0' | jq -r '.lines[]')
expect_contains "Composer made the project in the worker's folder" "$LINES" "Created project in $ROOT/tmp/newsite-"
# The project's script runs with the panel's php.ini (its mail and database
# settings), and its temporary files go to the worker's own folder.
expect_contains "the PHP of Composer's scripts" "$LINES" "php.ini: $ROOT/config/php.ini, temp: $ROOT/tmp/php"
expect_eq "what landed" "$(stat -c '%F %U %a' "$H/shop")" "directory www-data 755"
for f in composer.json public/index.php vendor/autoload.php vendor/wendlor/tiny/src/Log.php; do
  expect_true "$f is there" "[ -f '$H/shop/$f' ]"
done
expect_eq "every file is the worker's" "$(find "$H/shop" ! -user www-data | head -3)" ""
expect_eq "the generator's folder is gone" "$(ls -A "$ROOT/tmp" | grep -c '^newsite-')" 0
expect_eq "listed as Laravel" "$(wl_api GET /api/sites | jq -r '.[] | select(.name == "shop") | .kind')" laravel

# ---- Its first page, through both servers, writes the framework's log ----
page() { curl -s --max-time 20 -H "Host: shop.localhost" "http://127.0.0.1:$1/?via=$2"; }
# The site watcher may be restarting the servers for the new site: each answer is waited for.
WAIT_SECS=60 wl_wait_for "[ \"\$(page $AP apache)\" = logged ]" || fail "the page through Apache: $(page "$AP" apache)"
WAIT_SECS=60 wl_wait_for "[ \"\$(page $NP nginx)\" = logged ]" || fail "the page through Nginx: $(page "$NP" nginx)"
LOG=$H/shop/storage/logs/laravel.log
expect_eq "the framework's log" "$(sed -E 's/^\[[^]]*\] //' "$LOG" | sort -u)" "local.INFO: served by apache
local.INFO: served by nginx"
expect_eq "the log is the worker's" "$(stat -c %U "$LOG")" www-data
