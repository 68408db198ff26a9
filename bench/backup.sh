#!/usr/bin/env bash
# A backup of a site of 20,000 small files (about 200 MB) through the sites
# endpoint, beside `zip -r -q` of the same folder in the same run.
# Run by hand: bash bench/backup.sh
source "$(dirname "$0")/../tests/lib.sh"
WENDLOR_BIN=${WENDLOR_BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/wendlor-panel}
wl_setup
SITE=$ROOT/htdocs/big
mkdir -p "$SITE"
# Half random bytes (incompressible), half text, 10 KB each, 100 folders of 200.
/usr/bin/python3 - "$SITE" <<'PY'
import os, sys
root = sys.argv[1]
text = (b"<?php echo 'Hello from a small file of the benchmark site';\n" * 200)[:5120]
for d in range(100):
    folder = os.path.join(root, f"dir{d:03}")
    os.makedirs(folder)
    for f in range(200):
        with open(os.path.join(folder, f"file{f:03}.php"), "wb") as out:
            out.write(os.urandom(5120) + text)
PY
sync
echo "site: $(find "$SITE" -type f | wc -l) files, $(du -sm "$SITE" | cut -f1) MB"
wl_start
# Warm the page cache for both runs alike.
cat $(find "$SITE" -type f) > /dev/null
wl_mark_log
start=$(date +%s.%N)
wl_api POST /api/sites '{"Action": "backup", "Name": "big"}' >/dev/null
WAIT_SECS=600 wl_wait_new_log 'Backup of big saved'
end=$(date +%s.%N)
ZIP=$(ls "$ROOT"/backups/sites/big-*.zip)
panel=$(echo "$end - $start" | bc)
zstart=$(date +%s.%N)
(cd "$ROOT/htdocs" && zip -r -q "$T/zip-r.zip" big)
zend=$(date +%s.%N)
zipt=$(echo "$zend - $zstart" | bc)
printf 'panel backup: %.2f s, %d MB\n' "$panel" "$(($(stat -c %s "$ZIP") / 1048576))"
printf 'zip -r -q:    %.2f s, %d MB\n' "$zipt" "$(($(stat -c %s "$T/zip-r.zip") / 1048576))"
echo "speed against zip: $(echo "scale=2; $zipt / $panel" | bc)x"
wl_quit
