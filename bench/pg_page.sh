#!/usr/bin/env bash
# 100-row pages of a 1,000,000-row keyed table through the pg endpoint beside
# the same three statements (columns, count, page) through psql, in one run.
# Reports p50 and p99 of each. Run by hand as root: bash bench/pg_page.sh
source "$(dirname "$0")/../tests/lib.sh"
wl_setup
source "$(dirname "$0")/../tests/databases/pg_lib.sh"
N=${N:-300}
wl_start_as "$PG_USER"
pg_start
"$BIN/psql" -X -q -h 127.0.0.1 -p "$P" -U postgres -c "CREATE TABLE big (id int PRIMARY KEY, name text, n int);
  INSERT INTO big SELECT g, md5(g::text), g % 1000 FROM generate_series(1,1000000) g; ANALYZE big;"
cat > "$T/page.sql" <<'SQL'
SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace
  JOIN pg_attribute a ON a.attrelid=c.oid AND a.attnum>0 AND NOT a.attisdropped WHERE n.nspname='public' AND c.relname='big';
SELECT count(*) FROM "public"."big";
SELECT "id", "name", "n" FROM "public"."big" ORDER BY "id" LIMIT 100 OFFSET 50000;
SQL
/usr/bin/python3 - "$ADDR" "$TOKEN" "$BIN/psql" "$P" "$T/page.sql" "$N" <<'PY'
import http.client, subprocess, sys, time
addr, token, psql, port, script, n = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
host, p = addr.split(":")
conn = http.client.HTTPConnection(host, int(p))
def panel():
    conn.request("GET", "/api/pg/rows?db=postgres&schema=public&table=big&per=100&page=500", headers={"X-WL-Token": token})
    r = conn.getresponse(); r.read(); assert r.status == 200
def viapsql():
    subprocess.run([psql, "-X", "-q", "-h", "127.0.0.1", "-p", port, "-U", "postgres", "-f", script],
                   stdout=subprocess.DEVNULL, check=True)
def measure(fn):
    for _ in range(10): fn()
    ts = []
    for _ in range(n):
        s = time.perf_counter(); fn(); ts.append((time.perf_counter() - s) * 1000)
    ts.sort()
    return ts[len(ts) // 2], ts[min(len(ts) - 1, int(len(ts) * 0.99))]
a50, a99 = measure(panel)
b50, b99 = measure(viapsql)
print(f"panel /api/pg/rows: p50 {a50:.2f} ms, p99 {a99:.2f} ms ({n} pages)")
print(f"psql, same statements: p50 {b50:.2f} ms, p99 {b99:.2f} ms")
print(f"p99 ratio panel/psql: {a99 / b99:.2f}")
PY
wl_quit
