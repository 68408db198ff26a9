#!/usr/bin/env bash
# Imports one SQL dump (1 GB by default; DUMP_MB to change) through the
# panel's import endpoint and, in the same run, with the MariaDB client
# straight from the file; prints both times, their ratio and how much the
# panel's resident memory grew while the upload streamed through it.
# (curl -T streams the file; --data-binary would read it all into memory.)
# Run by hand from the repository: bash bench/db_import.sh
set -u
source "$(dirname "$0")/lib.sh"
MB=${DUMP_MB:-1024}
bench_start_mariadb

DUMP=$T/dump.sql
/usr/bin/python3 - "$DUMP" "$MB" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
row = "(%d,'" + "x" * 180 + "',%d)"
with open(path, "w") as f:
    f.write("DROP TABLE IF EXISTS t;\nCREATE TABLE t (id INT PRIMARY KEY, pad VARCHAR(200), n INT);\n")
    i = 0
    while f.tell() < mb * 1048576:
        f.write("INSERT INTO t VALUES " + ",".join(row % (j, j) for j in range(i, i + 500)) + ";\n")
        i += 500
PY
echo "dump: $(du -h "$DUMP" | cut -f1)"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$PANEL_PID/status"; }
now() { date +%s.%N; }

mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$P" -u root -e 'CREATE DATABASE direct'
t0=$(now)
MYSQL_PWD= mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$P" -u root direct < "$DUMP" || echo "direct import failed"
t1=$(now)

before=$(rss)
peak=$before
( while :; do r=$(rss); [ "$r" -gt "$peak" ] && { peak=$r; echo "$peak" > "$T/peak"; }; sleep 0.1; done ) &
SAMPLER=$!
echo "$before" > "$T/peak"
t2=$(now)
out=$(curl -s -X POST -H "X-WL-Token: $TOKEN" -H 'Content-Type: application/sql' -T "$DUMP" \
  "http://$ADDR/api/db/import?name=viapanel")
t3=$(now)
kill "$SAMPLER" 2>/dev/null; wait "$SAMPLER" 2>/dev/null
peak=$(cat "$T/peak")
[ "$out" = '{"ok":true}' ] || echo "panel import answered: $out"

/usr/bin/python3 - "$t0" "$t1" "$t2" "$t3" "$before" "$peak" <<'PY'
import sys
t0, t1, t2, t3 = map(float, sys.argv[1:5])
before, peak = int(sys.argv[5]), int(sys.argv[6])
direct, panel = t1 - t0, t3 - t2
print("mariadb < dump.sql : %.1f s" % direct)
print("panel import       : %.1f s  (%.2fx)" % (panel, panel / direct))
print("panel memory       : %.1f MB before, %.1f MB at most (+%.1f MB)" % (before / 1024, peak / 1024, (peak - before) / 1024))
PY
bench_stop_mariadb
