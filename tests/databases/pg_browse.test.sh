#!/usr/bin/env bash
# The PostgreSQL manager against a real server started through the panel: the
# stopped-server text, the console's sets and its clean sessions, the pool's
# limit, value texts, relations and pages, and single-row changes.
source "$(dirname "$0")/../lib.sh"
wl_setup
source "$(dirname "$0")/pg_lib.sh"
# sql DB TEXT: the console's answer
sql() { wl_api POST /api/pg/sql "$(jq -nc --arg d "$1" --arg s "$2" '{db: $d, sql: $s}')"; }
row() { wl_api POST /api/pg/row "$1"; }

wl_start_as "$PG_USER"
expect_eq "stopped server" "$(get 'tables?db=shop' | err)" "PostgreSQL isn't running. Start it on the Control panel."
expect_eq "stopped server, console" "$(sql shop 'SELECT 1' | jq -c 'del(.ms)')" \
  '{"sets":[],"error":"PostgreSQL isn'"'"'t running. Start it on the Control panel."}'
expect_eq "bad name first" "$(get 'rows?db=1abc' | err)" "invalid database name"
wl_call GET '/api/pg/nothing?db=a.b'
expect_eq "bad name on any sub-path" "$(echo "$BODY" | err) $STATUS" "invalid database name 400"

pg_start
psql_db postgres "CREATE DATABASE shop" >/dev/null
psql_db shop "
CREATE TABLE items (id serial PRIMARY KEY, name text, n int, flag bool, data bytea, at timestamptz, f float8);
COMMENT ON COLUMN items.name IS 'what it is';
INSERT INTO items (name, n, flag, data, f) VALUES
  ('AB', 112, true, '\\x00ff', 1000000), ('cd', NULL, false, '', 123456.5), ('x%y', 3, NULL, NULL, 0.00001);
CREATE TABLE loose (a int, b text);
INSERT INTO loose VALUES (1, 'one'), (2, 'two');
CREATE VIEW v_items AS SELECT id, name FROM items;
CREATE TABLE parts (k int, v text) PARTITION BY RANGE (k);
CREATE TABLE parts1 PARTITION OF parts FOR VALUES FROM (0) TO (10);
CREATE TABLE parts2 PARTITION OF parts FOR VALUES FROM (10) TO (20);
INSERT INTO parts VALUES (1, 'a'), (11, 'b');
CREATE SCHEMA other;
CREATE TABLE other.\"Odd \"\"Name\" (\"ID\" int PRIMARY KEY, v text);
INSERT INTO other.\"Odd \"\"Name\" VALUES (1, 'q');
CREATE TABLE empty (id int PRIMARY KEY);
CREATE TABLE two (k1 int, k2 int, v text, PRIMARY KEY (k1, k2));
INSERT INTO two VALUES (1, 1, 'a'), (1, 2, 'b');"

# --- the console ---
expect_eq "value texts" "$(sql shop "SET TIME ZONE 'Etc/GMT-1';
  SELECT flag, data, n, f FROM items ORDER BY id;
  SELECT '2024-01-02 12:00:00+00'::timestamptz, '2024-01-02 12:00:00.12+00'::timestamptz,
         '13:00:00.5+01'::timetz, '2024-01-02'::date, '1 day'::interval, NULL::text" | jq -c .sets)" \
  '[{"columns":["flag","data","n","f"],"rows":[["true","\\x00ff","112","1e+06"],["false","\\x",null,"123456.5"],[null,null,"3","1e-05"]]},{"columns":["timestamptz","timestamptz","timetz","date","interval","text"],"rows":[["2024-01-02 13:00:00+01:00","2024-01-02 13:00:00.12+01:00","13:00:00.5+01:00","2024-01-02","1 day",null]]}]'
expect_eq "statements without rows give one empty set" \
  "$(sql shop 'CREATE TABLE scratch (x int); INSERT INTO scratch VALUES (1)' | jq -c '[.sets, .error]')" \
  '[[{"columns":[],"rows":[]}],null]'
expect_eq "no rows keeps the columns" "$(sql shop 'SELECT x FROM scratch WHERE false' | jq -c .sets)" \
  '[{"columns":["x"],"rows":[]}]'
expect_eq "cut at 1000" "$(sql shop 'SELECT g FROM generate_series(1,5000) g' | jq -c '.sets[0] | [(.rows|length), .more, .rows[999][0]]')" \
  '[1000,true,"1000"]'
expect_eq "exactly 1000" "$(sql shop 'SELECT g FROM generate_series(1,1000) g' | jq -c '.sets[0] | [(.rows|length), .more]')" \
  '[1000,null]'
expect_eq "first statement fails" "$(sql shop 'SELECT * FROM nowhere; SELECT 1' | jq -c '[.sets, .error]')" \
  '[[],"relation \"nowhere\" does not exist"]'
expect_eq "second fails over rows" "$(sql shop 'SELECT 1 AS one; SELECT 1/(n-3) FROM items' | jq -c '[.sets, .error]')" \
  '[[{"columns":["one"],"rows":[["1"]]}],"division by zero"]'
expect_eq "syntax error anywhere" "$(sql shop 'SELECT 1; SELEC 2' | jq -c '[.sets, .error]')" \
  '[[],"syntax error at or near \"SELEC\""]'
expect_eq "a statement after a cut set still reports" \
  "$(sql shop 'SELECT g FROM generate_series(1,2000) g; SELECT 1/0' | jq -c '[(.sets|length), .error]')" \
  '[1,"division by zero"]'
wl_call POST /api/pg/sql '{"db":"shop","sql":"  \n "}'
expect_eq "only spaces" "$(echo "$BODY" | err) $STATUS" "type some SQL first 400"
expect_eq "ms is a whole number" "$(sql shop 'SELECT pg_sleep(0.05)' | jq '.ms >= 50 and (.ms|floor) == .ms')" "true"
# What a text leaves behind never reaches the next request on that connection.
sql shop "SET TIME ZONE 'Etc/GMT-5'; SET standard_conforming_strings = off; SET ROLE pg_read_all_data; BEGIN; CREATE TABLE leak (x int)" >/dev/null
expect_eq "session reset" "$(sql shop "SELECT current_setting('TimeZone') <> 'Etc/GMT-5', current_setting('standard_conforming_strings'), current_user, to_regclass('leak') IS NULL" | jq -c '.sets[0].rows')" \
  '[["true","on","postgres","true"]]'
expect_eq "copy from the client doesn't hang" "$(sql shop 'COPY scratch FROM STDIN' | err)" \
  "COPY from stdin failed: copying from the client isn't available here"

# At most 4 connections per database, whatever the load. Six statements wait
# for a lock another session holds until the test lets go: four of them on
# the pool's connections, the other two for a connection to come free.
managers() { psql_db postgres "SELECT count(*) FROM pg_stat_activity WHERE datname='shop' AND application_name='wendlor-manager' ${1:-}"; }
waiting_managers() { managers "AND wait_event_type = 'Lock'"; }
PGAPPNAME=pool-lock-holder "$BIN/psql" -X -q -h 127.0.0.1 -p "$P" -U postgres -d shop \
  -c 'SELECT pg_advisory_lock(77)' -c 'SELECT pg_sleep(600)' >/dev/null 2>&1 &
LOCKER=$!
wl_wait_for "[ \"\$(psql_db postgres \"SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND objid=77 AND granted\")\" = 1 ]" ||
  fail "the lock is held"
WAITERS=()
for i in 1 2 3 4 5 6; do
  sql shop 'SELECT pg_advisory_xact_lock_shared(77)' > "$T/waiter$i" &
  WAITERS+=($!)
done
expect_true "four statements wait for the lock on the pool's connections" \
  "wl_wait_for '[ \"\$(waiting_managers)\" = 4 ]'"
expect_true "all six requests reached the panel" \
  "wl_wait_for '[ \$(ss -Htn state established \"( dport = :${ADDR#*:} )\" | wc -l) = 6 ]'"
expect_eq "pool limit" "$(managers)" 4
psql_db postgres "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name='pool-lock-holder'" >/dev/null
wait "$LOCKER" 2>/dev/null
wait "${WAITERS[@]}"
expect_eq "waiting callers ran later" "$(cat "$T"/waiter* | jq -r '.error // "ok"' | sort -u)" "ok"

# --- relations and rows ---
"$BIN/psql" -X -q -h 127.0.0.1 -p "$P" -U postgres -d shop -c "CREATE TEMP TABLE tmp_other (x int)" -c "SELECT pg_sleep(20)" >/dev/null &
HOLDER=$!
wl_wait_for "[ \$(psql_db shop \"SELECT count(*) FROM pg_class WHERE relname='tmp_other'\") = 1 ]"
TABLES=$(get 'tables?db=shop')
expect_eq "relations" "$(echo "$TABLES" | jq -c '[.tables[] | select(.schema | startswith("pg_temp") | not) | [.schema, .name, .kind]]')" \
  '[["other","Odd \"Name","table"],["public","empty","table"],["public","items","table"],["public","loose","table"],["public","parts","partitioned"],["public","parts1","table"],["public","parts2","table"],["public","scratch","table"],["public","two","table"],["public","v_items","view"]]'
expect_eq "others' temporary tables listed, their schema not" \
  "$(echo "$TABLES" | jq -c '[([.tables[] | select(.name=="tmp_other") | .schema | startswith("pg_temp_")]), .schemas]')" \
  '[[true],["public","other"]]'
kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null
expect_eq "no db means postgres" "$(get tables | jq -c .schemas)" '["public"]'

page() { get "rows?db=shop&schema=$1&table=$2&$3"; }
expect_eq "keyed page" "$(page public items 'order=n&desc=1' | jq -c '[.rows[][2], .total, .page, .per, .editable, .keyed, .kind, .ctids]')" \
  '["112","3",null,3,0,50,true,true,"r",[]]'
expect_eq "ascending puts nulls last too" "$(page public items 'order=n' | jq -c '[.rows[][2]]')" '["3","112",null]'
expect_eq "columns" "$(page public items 'per=1' | jq -c '.columns[0,1]')" \
  '{"name":"id","type":"integer","null":false,"default":"nextval('"'"'items_id_seq'"'"'::regclass)","pk":true,"identity":true}
{"name":"name","type":"text","null":true,"comment":"what it is"}'
for c in "per=0 50" "per=501 50" "per=abc 50" "per=500 500" "page=-3 0" "page=abc 0"; do
  set -- $c
  expect_eq "paging $1" "$(page public items "$1" | jq -r "if \"$1\" | startswith(\"per\") then .per else .page end")" "$2"
done
expect_eq "order differing in case is ignored" "$(page public items 'order=N&desc=1' | jq -c '[.rows[][0]]')" '["1","2","3"]'
expect_eq "desc only for 1" "$(page public items 'order=n&desc=true' | jq -c '[.rows[][2]]')" '["3","112",null]'
expect_eq "second page" "$(page public items 'per=2&page=1' | jq -c '[.rows[][0]]')" '["3"]'
for s in "ab 1" "11 1" "%25 3" "x%25y 1" "%20%20 3" "')%20OR%201=1%20-- 0" "_ 3"; do
  set -- $s
  expect_eq "search $1" "$(page public items "search=$1" | jq -c '[.total, (.rows|length)]')" "[$2,$2]"
done
LOOSE=$(page public loose '')
expect_eq "keyless table has row identities" "$(echo "$LOOSE" | jq -c '[.keyed, .editable, (.ctids|length), .rows[0]]')" '[false,true,2,["1","one"]]'
expect_eq "view" "$(page public v_items '' | jq -c '[.editable, .kind, .ctids, .total]')" '[false,"v",[],3]'
expect_eq "empty" "$(page public empty '' | jq -c '[.total, .rows, .ctids]')" '[0,[],[]]'
expect_eq "partitioned" "$(page public parts '' | jq -c '[.editable, .kind, (.ctids|length)]')" '[true,"p",2]'
expect_eq "quoted name" "$(page other 'Odd%20%22Name' '' | jq -c '[.rows, .keyed]')" '[[["1","q"]],true]'
expect_eq "missing table" "$(page '' items '' | err)" "no table called .items in shop"
expect_eq "a NUL is refused" "$(page public items 'search=a%00b' | err)" "names and values can't hold a NUL character"

# --- row changes ---
change() { row "$(jq -nc --arg t "$1" --arg a "$2" --argjson k "$3" --argjson v "$4" '{DB:"shop",Schema:"public",Table:$t,Action:$a,Key:$k,Values:$v}')"; }
expect_eq "insert" "$(change items insert '{}' '{"name":"new","n":"5"}' | jq -c .)" '{"changed":1}'
expect_eq "insert of defaults" "$(change items insert '{}' '{}' | jq -c .)" '{"changed":1}'
expect_eq "update" "$(change items update '{"id":"1"}' '{"name":null,"n":"7"}' | jq -c .)" '{"changed":1}'
expect_eq "updated" "$(psql_db shop 'SELECT coalesce(name, $$NULL$$), n FROM items WHERE id=1')" "NULL|7"
expect_eq "update with nothing" "$(change items update '{}' '{}' | jq -c .)" '{"changed":0}'
expect_eq "bad value" "$(change items update '{"id":"1"}' '{"n":"abc"}' | err)" 'invalid input syntax for type integer: "abc"'
expect_eq "unknown column" "$(change items update '{"id":"1"}' '{"nope":"1"}' | err)" "no column called nope"
expect_eq "two-column key" "$(change two delete '{"k1":"1"}' '{}' | err)" "the row's key (k2) is missing"
CT=$(echo "$LOOSE" | jq -r '.ctids[1]')
expect_eq "keyless update by identity" "$(change loose update "{\"ctid\":\"$CT\"}" '{"b":"TWO"}' | jq -c .)" '{"changed":1}'
expect_eq "stale identity changes nothing" "$(change loose delete "{\"ctid\":\"$CT\"}" '{}' | jq -c .)" '{"changed":0}'
PCT=$(page public parts '' | jq -r '.ctids[0]')
expect_eq "several partitions match" "$(change parts update "{\"ctid\":\"$PCT\"}" '{"v":"z"}' | err)" \
  "this would change 2 rows, so nothing was changed"
expect_eq "rolled back" "$(psql_db shop 'SELECT string_agg(v, $$,$$ ORDER BY k) FROM parts')" "a,b"
expect_eq "view refused" "$(change v_items insert '{}' '{}' | err)" "v_items is a view: change the table it reads from instead"
expect_eq "capital action" "$(change items Insert '{}' '{}' | err)" "unknown action"
expect_eq "delete" "$(change items delete '{"id":"2"}' '{}' | jq -c .)" '{"changed":1}'
expect_eq "delete again" "$(change items delete '{"id":"2"}' '{}' | jq -c .)" '{"changed":0}'
expect_eq "bad db in body" "$(row '{"db":"a b","table":"items","action":"insert"}' | err)" "invalid database name"
expect_eq "lower-case keys" "$(row '{"db":"shop","schema":"public","table":"two","action":"delete","key":{"k1":"1","k2":"2"}}' | jq -c .)" '{"changed":1}'
expect_eq "wrong value type" "$(row '{"db":"shop","table":"two","values":{"v":1}}' | err)" \
  "json: cannot unmarshal number into field Values of type string"
expect_eq "POST to a GET path" "$(wl_api POST /api/pg/tables '{}' | err)" "unknown request"
expect_eq "GET of a POST path" "$(get sql | err)" "unknown request"

# Pooled connections from before a server restart are not handed out again.
wl_mark_log
wl_api POST /api/module/postgres/restart '{}' >/dev/null
WAIT_SECS=60 wl_wait_new_log "PostgreSQL is running" || fail "postgres did not restart"
expect_eq "works after a restart" "$(sql shop 'SELECT 42' | jq -c '[.sets[0].rows, .error]')" '[[["42"]],null]'
expect_eq "pages after a restart" "$(page public two '' | jq -c '[.total, .error]')" '[1,null]'
wl_quit
