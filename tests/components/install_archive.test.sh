#!/usr/bin/env bash
# Installs phpMyAdmin from a checked download and Node.js from a tarball left
# in downloads/, through the real panel; then an update check that finds a
# newer phpMyAdmin, "Install all updates" that keeps the user's configuration,
# and the panel notice from the user's sources file. The release feed and the
# download site are fixtures on 127.0.0.1.
source "$(dirname "$0")/../lib.sh"
wl_setup
command -v jq >/dev/null || { echo "skipped: needs jq"; exit 0; }

W=$T/www
mkdir -p "$W/files" "$ROOT/downloads" "$ROOT/config"
# A phpMyAdmin release of version $1, served with its checksum file.
pma_release() {
  local v=$1 d=$T/pma/phpMyAdmin-$1-all-languages
  mkdir -p "$d/libraries/classes" "$W/files/phpMyAdmin/$v"
  echo '<?php echo "pma";' > "$d/index.php"
  echo "<?php final class Version { public const VERSION = '$v'; }" > "$d/libraries/classes/Version.php"
  (cd "$T/pma" && /usr/bin/python3 -m zipfile -c "$W/files/phpMyAdmin/$v/phpMyAdmin-$v-all-languages.zip" "phpMyAdmin-$v-all-languages")
  (cd "$W/files/phpMyAdmin/$v" && sha256sum "phpMyAdmin-$v-all-languages.zip" > "phpMyAdmin-$v-all-languages.zip.sha256")
  mkdir -p "$W/home_page"
  printf '{"version": "%s"}' "$v" > "$W/home_page/version.json"
}
pma_release 5.2.2

# Node.js: a tarball of this machine's processor, only in downloads/.
arch=x64; [ "$(uname -m)" = aarch64 ] && arch=arm64
n=$T/node/node-v20.1.0-linux-$arch
mkdir -p "$n/bin" "$n/lib/node_modules/npm/bin"
printf '#!/bin/sh\necho v20.1.0\n' > "$n/bin/node"
chmod 755 "$n/bin/node"
echo 'cli' > "$n/lib/node_modules/npm/bin/npm-cli.js"
ln -s ../lib/node_modules/npm/bin/npm-cli.js "$n/bin/npm"
tar -czf "$ROOT/downloads/node-v20.1.0-linux-$arch.tar.gz" -C "$T/node" "node-v20.1.0-linux-$arch"

echo '{"format": 1, "updated": "2030-05-06", "panel": {"version": "2.0.0", "notes": "New things.", "download": {"linux": "https://example.invalid/dl"}}}' \
  > "$ROOT/config/sources.json"

port=$(wl_free_port)
/usr/bin/python3 -m http.server "$port" --bind 127.0.0.1 --directory "$W" > /dev/null 2> "$T/fixture.log" &
FX_PID=$!
trap 'wl_kill $FX_PID; wl_cleanup' EXIT
FX=http://127.0.0.1:$port
wl_wait_for "curl -sf $FX/home_page/version.json" || fail "fixture server up"
export WENDLOR_SOURCES_URL=$FX/no-manifest.json WENDLOR_PHPMYADMIN_URL=$FX WENDLOR_PHPMYADMIN_FILES_URL=$FX/files \
  WENDLOR_NODE_URL=$FX/node-feed

wl_start
installed() { wl_api GET /api/state | jq -e --arg id "$1" '.components[] | select(.id == $id and .installed and (.busy | not))'; }

wl_call POST /api/install/phpmyadmin
expect_eq "install answer" "$BODY" '{"ok":true}'
wl_wait_for "installed phpmyadmin" || fail "phpMyAdmin installed"
wl_wait_log "phpMyAdmin 5.2.2 is installed." || fail "installed line"
log=$(wl_log_lines)
expect_contains "download line" "$log" "phpmyadmin info Downloading phpMyAdmin-5.2.2-all-languages.zip…"
expect_contains "checksum line" "$log" "phpmyadmin info Checksum verified (SHA-256)."
expect_true "archive kept" "[ -f '$ROOT/downloads/phpMyAdmin-5.2.2-all-languages.zip' ]"
cfg=$(cat "$ROOT/phpmyadmin/config.inc.php")
# Its cookie key is for PHP's account alone: under root, the worker's group reads it.
if [ "$(id -u)" = 0 ]; then
  expect_eq "configuration for PHP's account alone" "$(stat -c '%U %G %a' "$ROOT/phpmyadmin/config.inc.php")" "root www-data 640"
else
  expect_eq "configuration for PHP's account alone" "$(stat -c '%U %a' "$ROOT/phpmyadmin/config.inc.php")" "$(id -un) 600"
fi
expect_contains "port in config" "$cfg" "\$cfg['Servers'][\$i]['port'] = '$(jq -r .mysqlPort "$ROOT/wendlor.json")';"
secret=$(grep blowfish "$ROOT/phpmyadmin/config.inc.php")

hits_before=$(grep -c 'GET' "$T/fixture.log" || true)
wl_call POST /api/install/nodejs
wl_wait_for "installed nodejs" || fail "Node.js installed"
wl_wait_log "Node.js 20.1.0 is installed." || fail "node installed line"
expect_contains "local archive used" "$(wl_log_lines)" "nodejs info Using node-v20.1.0-linux-$arch.tar.gz from the downloads folder."
expect_eq "npm link kept" "$(readlink "$ROOT/node/bin/npm")" "../lib/node_modules/npm/bin/npm-cli.js"
expect_eq "no network for the local archive" "$(grep -c 'GET' "$T/fixture.log" || true)" "$hits_before"

# A newer phpMyAdmin appears; the check finds it, "Install all updates" installs it.
pma_release 5.2.3
echo "// mine" >> "$ROOT/phpmyadmin/config.inc.php"
wl_call POST /api/updates '{"Action": "check"}'
expect_eq "check answer" "$BODY" '{"ok":true}'
wl_wait_for "wl_api GET /api/updates | jq -e '.checked != \"\" and (.checking | not)'" || fail "check ended"
up=$(wl_api GET /api/updates)
expect_eq "phpMyAdmin update" "$(jq -c '.items.phpmyadmin' <<<"$up")" \
  '{"id":"phpmyadmin","name":"phpMyAdmin","installed":"5.2.2","latest":"5.2.3","available":true}'
expect_eq "node lookup failed" "$(jq -r '.items.nodejs.available' <<<"$up")" "false"
expect_eq "node error shown" "$(jq -r '.items.nodejs.error' <<<"$up")" "no download recipe for nodejs on this system"
expect_eq "recipes label" "$(jq -r .sources <<<"$up")" "your config/sources.json (2030-05-06)"
expect_contains "update count logged" "$(wl_log_lines)" "panel info 1 update(s) available. See Components."
wl_call POST /api/updates '{"Action": "CHECK"}'
expect_eq "actions compared exactly" "$STATUS $BODY" '400 {"error":"unknown action"}'

wl_mark_log
wl_call POST /api/updates '{"Action": "installall"}'
wl_wait_new_log "phpMyAdmin 5.2.3 is installed." || fail "update installed"
wl_wait_for "wl_api GET /api/updates | jq -e '.items.phpmyadmin.available == false and (.checking | not)'" || fail "entry no longer available"
expect_eq "config kept over the update" "$(grep blowfish "$ROOT/phpmyadmin/config.inc.php")" "$secret"
expect_contains "user's line kept" "$(cat "$ROOT/phpmyadmin/config.inc.php")" "// mine"
expect_true "no leftover folders" "! ls -d '$ROOT'/*.new '$ROOT'/*.old-* 2>/dev/null"

expect_eq "panel notice" "$(wl_api GET /api/state | jq -c .panelUpdate)" \
  '{"version":"2.0.0","notes":"New things.","url":"https://example.invalid/dl"}'
wl_quit
