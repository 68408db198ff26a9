#!/usr/bin/env bash
# Row pages of a 1,000,000-row table sorted by an indexed column: the studio's
# rows endpoint (its largest page, 500 rows), the console with 1,000 rows, and
# the MariaDB client running the same page query, side by side. Prints the
# median and the 99th percentile of each. Run by hand: bash bench/studio_rows.sh
set -u
source "$(dirname "$0")/lib.sh"
N=${RUNS:-200}
bench_start_mariadb
sql() { MYSQL_PWD= mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$P" -u root "$@"; }
sql -e "CREATE DATABASE big; USE big; CREATE TABLE big.t (id INT PRIMARY KEY, k INT, name VARCHAR(40), note TEXT, KEY (k));
  INSERT INTO big.t SELECT seq, (seq * 7919) % 1000003, CONCAT('name ', seq), IF(seq % 10 = 0, NULL, 'some text')
  FROM seq_1_to_1000000; ANALYZE TABLE big.t" >/dev/null

# Pages spread over the first tenth of the table, the same for every contender.
PAGES=$(/usr/bin/python3 -c "import random; random.seed(7); print(' '.join(str(random.randrange(0, 200)) for _ in range($N)))")
ms() { /usr/bin/python3 -c "import sys; print(int(float(sys.argv[1]) * 1000))" "$1"; }
stats() {
  /usr/bin/python3 -c "
import sys
v = sorted(int(x) for x in sys.stdin.read().split())
p = lambda q: v[min(len(v) - 1, int(q * len(v)))]
print('%-34s p50 %4d ms   p99 %4d ms   (%d runs)' % (sys.argv[1], p(0.5), p(0.99), len(v)))" "$1"
}

for page in $PAGES; do
  curl -s -o /dev/null -w '%{time_total}\n' -H "X-WL-Token: $TOKEN" \
    "http://$ADDR/api/studio/rows?db=big&table=t&per=500&page=$page&order=k"
done | while read -r t; do ms "$t"; done | stats "studio rows, 500-row page"

for page in $PAGES; do
  body="{\"DB\":\"big\",\"SQL\":\"SELECT * FROM t ORDER BY k LIMIT 1000 OFFSET $((page * 1000))\"}"
  curl -s -o /dev/null -w '%{time_total}\n' -H "X-WL-Token: $TOKEN" -H 'Content-Type: application/json' \
    --data-binary "$body" "http://$ADDR/api/studio"
done | while read -r t; do ms "$t"; done | stats "studio console, 1,000 rows"

for page in $PAGES; do
  s=$(date +%s%N)
  sql --xml big -e "SELECT COUNT(*) FROM t; SELECT * FROM t ORDER BY k LIMIT 1000 OFFSET $((page * 1000))" >/dev/null
  echo $(( ($(date +%s%N) - s) / 1000000 ))
done | stats "mariadb --xml, 1,000 rows"

bench_stop_mariadb
