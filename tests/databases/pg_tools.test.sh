#!/usr/bin/env bash
# The PostgreSQL manager's tools against a real server started through the
# panel: downloads and CSV, imports, the overview and database actions with
# their backups, a relation's structure, and roles. Backups are private to the
# panel's account, and one that can't be written whole (a full disk) leaves
# nothing.
source "$(dirname "$0")/../lib.sh"
wl_setup
source "$(dirname "$0")/pg_lib.sh"
# A small file system for the full-disk case, mounted while that case runs.
FULL=$ROOT/backups/postgres
unmount_full() { mountpoint -q "$FULL" && umount "$FULL"; return 0; }
trap 'unmount_full; wl_cleanup' EXIT
post() { wl_api POST "/api/pg/$1" "$2"; }
# download QUERY: body to $T/dl, headers to $T/dl.h; prints the status
download() { curl -s -D "$T/dl.h" -o "$T/dl" -w '%{http_code}' "http://$ADDR/pg-download?t=$TOKEN&$1"; }
header() { grep -i "^$1:" "$T/dl.h" | cut -d' ' -f2- | tr -d '\r'; }
import() { curl -s -X POST -H "X-WL-Token: $TOKEN" --data-binary "@$2" "http://$ADDR/api/pg/import?db=$1"; }
scratch_left() { ls -A "$ROOT/tmp" 2>/dev/null | grep -c 'pg-import'; }

wl_start_as "$PG_USER"
pg_start
psql_db postgres "CREATE DATABASE shop" >/dev/null
psql_db shop "
CREATE TABLE \"order items\" (id int PRIMARY KEY, note text, n int);
INSERT INTO \"order items\" VALUES (1, 'plain', 1), (2, 'a,b', NULL), (3, E'two\nlines', 3), (4, ' lead', 4),
  (5, 'say \"hi\"', 5), (6, '', 6), (7, NULL, 7);
CREATE TABLE empty (a int, b text);
CREATE TABLE parent (id int PRIMARY KEY);
CREATE TABLE \"it's \"\"q\"\"\" (id int PRIMARY KEY, code text UNIQUE, p int REFERENCES parent, CHECK (id > 0));
COMMENT ON TABLE \"it's \"\"q\"\"\" IS 'quoted one';
CREATE VIEW v AS SELECT id FROM parent;"

# --- downloads ---
expect_eq "whole database" "$(download db=shop)" 200
expect_eq "sql type" "$(header Content-Type)" "application/sql; charset=utf-8"
expect_true "sql name" "header Content-Disposition | grep -qE '^attachment; filename=\"shop-[0-9]{8}-[0-9]{4}\\.sql\"\$'"
expect_true "data included" "grep -q '^COPY public.\"order items\"' '$T/dl'"
download 'db=shop&schemaOnly=1' >/dev/null
expect_true "structure only" "grep -q 'CREATE TABLE public.\"order items\"' '$T/dl' && ! grep -q '^COPY' '$T/dl'"
download 'db=shop&schemaOnly=true' >/dev/null
expect_true "schemaOnly=true is the full dump" "grep -q '^COPY' '$T/dl'"
download 'db=shop&format=CSV&table=order%20items' >/dev/null
expect_true "CSV in capitals is a dump" "grep -q '^COPY public.\"order items\"' '$T/dl' && ! grep -q '^COPY public.empty' '$T/dl'"
expect_eq "csv" "$(download 'db=shop&format=csv&table=order%20items')" 200
expect_eq "csv type and name" "$(header Content-Type) | $(header Content-Disposition)" \
  'text/csv; charset=utf-8 | attachment; filename="shop.order_items.csv"'
printf 'id,note,n\n1,plain,1\n2,"a,b",\n3,"two\nlines",3\n4," lead",4\n5,"say ""hi""",5\n6,,6\n7,,7\n' > "$T/want.csv"
expect_true "csv bytes" "cmp '$T/dl' '$T/want.csv'"
download 'db=shop&format=csv&table=empty' >/dev/null
expect_eq "empty table is the header" "$(od -c "$T/dl" | head -1)" "$(printf 'a,b\n' | od -c | head -1)"
expect_eq "bad database" "$(download 'db=1abc') $(cat "$T/dl")" "400 choose a database"
expect_eq "no database" "$(download 'format=csv') $(cat "$T/dl")" "400 choose a database"
expect_eq "csv without table" "$(download 'db=shop&format=csv') $(cat "$T/dl")" "400 choose a table"
expect_eq "missing table" "$(download 'db=shop&format=csv&table=nope') $(cat "$T/dl")" '400 relation "public.nope" does not exist'
expect_eq "wrong token" "$(curl -s -o /dev/null -w '%{http_code}' "http://$ADDR/pg-download?t=x&db=shop")" 403

# --- import ---
printf 'CREATE TABLE imp (x int);\nINSERT INTO imp VALUES (1);\nINSERT INTO nowhere VALUES (2);\nINSERT INTO imp VALUES (3);\n' > "$T/bad.sql"
OUT=$(import shop "$T/bad.sql")
expect_contains "third statement's error" "$(echo "$OUT" | err)" ':3: ERROR:  relation "nowhere" does not exist'
expect_eq "first two applied" "$(psql_db shop 'SELECT string_agg(x::text, $$,$$) FROM imp')" "1"
expect_eq "scratch file removed" "$(scratch_left)" 0
printf 'CREATE TABLE ok1 (x int);\n' > "$T/ok.sql"
wl_mark_log
expect_eq "quiet import" "$(import shop "$T/ok.sql")" '{"output":""}'
expect_true "import logged" "wl_new_log | grep -qF '[postgres] ok      SQL file imported into PostgreSQL database shop.'"
printf 'SELECT 1;\n\\! touch %s/ran\n\\o %s/written\nSELECT 2;\n' "$T" "$T" > "$T/meta.sql"
expect_contains "meta-commands refused" "$(import shop "$T/meta.sql" | err)" "backslash commands are restricted"
expect_true "no program ran, no file written" "[ ! -e '$T/ran' ] && [ ! -e '$T/written' ]"
# A dump that connects to another database (pg_dump --create, pg_dumpall):
# refused with the database's name before any of it runs.
printf 'CREATE TABLE before_connect (x int);\n\\connect blog\nCREATE TABLE after_connect (x int);\n' > "$T/connect.sql"
expect_eq "a file for another database" "$(import shop "$T/connect.sql" | err)" \
  "this file restores the database blog, not shop (line 2 names it); the import stopped before that statement. Import it into blog, or remove the lines that name blog from it."
expect_eq "none of it ran" "$(psql_db shop "SELECT count(*) FROM pg_tables WHERE tablename LIKE '%_connect'")" 0
download db=shop >/dev/null
psql_db postgres "CREATE DATABASE copyofshop" >/dev/null
expect_eq "a dump of ours imports" "$(import copyofshop "$T/dl" | jq -r '.error // "ok"')" ok
expect_eq "with its data" "$(psql_db copyofshop 'SELECT count(*) FROM "order items"')" 7
# Text that holds a line "\connect other" is data, in a pg_dump --inserts
# file (a string over several lines) as in one with COPY.
for db in notes insertsofnotes copyofnotes; do psql_db postgres "CREATE DATABASE $db" >/dev/null; done
cat > "$T/notes.sql" <<'SQL'
CREATE TABLE note (id int, body text, fn text);
INSERT INTO note VALUES (1, 'first
\connect other
last', $q$x
\c other
$q$);
CREATE FUNCTION f() RETURNS text LANGUAGE sql AS $body$ SELECT '
\connect other
'::text $body$;
SQL
"$BIN/psql" -X -q -h 127.0.0.1 -p "$P" -U postgres -d notes -v ON_ERROR_STOP=1 -f "$T/notes.sql"
"$BIN/pg_dump" -h 127.0.0.1 -p "$P" -U postgres --inserts -f "$T/inserts.sql" notes
expect_true "the dump has the line" "grep -qx '\\\\connect other' '$T/inserts.sql'"
expect_eq "a pg_dump --inserts file imports" "$(import insertsofnotes "$T/inserts.sql" | jq -r '.error // "ok"')" ok
WANT=$(psql_db notes "SELECT md5(body || fn || f()) FROM note")
expect_eq "its text whole" "$(psql_db insertsofnotes "SELECT md5(body || fn || f()) FROM note")" "$WANT"
"$BIN/pg_dump" -h 127.0.0.1 -p "$P" -U postgres -f "$T/copy.sql" notes
expect_eq "so does the COPY form" "$(import copyofnotes "$T/copy.sql" | jq -r '.error // "ok"')" ok
expect_eq "with its text whole" "$(psql_db copyofnotes "SELECT md5(body || fn || f()) FROM note")" "$WANT"
for db in notes insertsofnotes copyofnotes; do psql_db postgres "DROP DATABASE $db" >/dev/null; done
expect_eq "import needs a database" "$(import '' "$T/ok.sql" | err)" "choose a database"
expect_eq "scratch files gone" "$(scratch_left)" 0

# --- overview and databases ---
SERVER=$(get server)
expect_eq "overview keys" "$(echo "$SERVER" | jq -c 'keys_unsorted')" '["databases","port","version","dataDir","started","maxConns","conns"]'
expect_eq "overview port and names" "$(echo "$SERVER" | jq -c '[.port == '"$P"', [.databases[].name]]')" '[true,["copyofshop","postgres","shop"]]'
expect_eq "same on /api/pg and /api/pg/" "$(get '' | jq -c '[.databases[].name]') $(wl_api GET /api/pg | jq -c '[.databases[].name]')" \
  '["copyofshop","postgres","shop"] ["copyofshop","postgres","shop"]'
dbact() { post db "$1"; }
wl_mark_log
expect_eq "create (lower-case keys)" "$(dbact '{"action":"create","name":"shop-2$"}' | jq -c .)" '{"ok":true}'
expect_true "create logged" "wl_new_log | grep -qF 'PostgreSQL database shop-2\$ created.'"
psql_db postgres 'CREATE ROLE bob' >/dev/null
dbact '{"Action":"create","Name":"owned","Owner":"bob"}' >/dev/null
expect_eq "owner" "$(get server | jq -r '.databases[] | select(.name=="owned") | .owner')" bob
expect_eq "name with a digit first" "$(dbact '{"Action":"create","Name":"1x"}' | err)" \
  "use letters, numbers and _ for the database name (it can't start with a number)"
expect_eq "bad owner" "$(dbact '{"Action":"create","Name":"x","Owner":"a b"}' | err)" "invalid owner"
expect_eq "existing" "$(dbact '{"Action":"create","Name":"owned"}' | err)" 'database "owned" already exists'
expect_eq "drop postgres" "$(dbact '{"Action":"drop","Name":"postgres"}' | err)" "the postgres database can't be deleted"
"$BIN/psql" -X -h 127.0.0.1 -p "$P" -U postgres -d owned -c 'SELECT pg_sleep(30)' >/dev/null 2>&1 &
SESSION=$!
wl_wait_for "[ \$(psql_db postgres \"SELECT count(*) FROM pg_stat_activity WHERE datname='owned'\") -ge 1 ]"
wl_mark_log
expect_eq "drop with a session" "$(dbact '{"Action":"drop","Name":"owned"}' | jq -c .)" '{"ok":true}'
BACKUP=$(ls "$ROOT"/backups/postgres/owned-*.sql 2>/dev/null)
expect_true "backup first" "[ -n '$BACKUP' ] && grep -q 'PostgreSQL database dump' '$BACKUP'"
expect_eq "drop logged" "$(wl_new_log | grep -F '[postgres]')" "[postgres] info    Backup saved before deleting: $BACKUP
[postgres] ok      PostgreSQL database owned deleted."
wait "$SESSION" 2>/dev/null
expect_eq "rename postgres" "$(dbact '{"Action":"rename","Name":"postgres","NewName":"x"}' | err)" "invalid database name"
expect_eq "rename to a space" "$(dbact '{"Action":"rename","Name":"shop-2$","NewName":"a b"}' | err)" "invalid database name"
"$BIN/psql" -X -h 127.0.0.1 -p "$P" -U postgres -d 'shop-2$' -c 'SELECT pg_sleep(30)' >/dev/null 2>&1 &
SESSION=$!
wl_wait_for "[ \$(psql_db postgres \"SELECT count(*) FROM pg_stat_activity WHERE datname='shop-2\$'\") -ge 1 ]"
expect_eq "rename with a session" "$(dbact '{"Action":"rename","Name":"shop-2$","NewName":"shop3"}' | jq -c .)" '{"ok":true}'
wait "$SESSION" 2>/dev/null
expect_eq "rename to an existing name" "$(dbact '{"Action":"rename","Name":"shop3","NewName":"shop"}' | err)" 'database "shop" already exists'
BK=$(dbact '{"Action":"backup","Name":"shop"}' | jq -r .path)
expect_true "backup action" "[[ '$BK' == '$ROOT/backups/postgres/shop-'*.sql ]] && grep -q 'order items' '$BK'"
expect_eq "backups are private" "$(stat -c %a "$BK" "$BACKUP" "$ROOT/backups/postgres" "$ROOT/backups")" $'600\n600\n700\n700'
expect_true "another account can't read a backup" "! runuser -u nobody -- cat '$BK'"
# A backup that doesn't fit: pg_dump's error, and no file left behind.
if [ "$(id -u)" = 0 ]; then
  psql_db shop "CREATE TABLE fat AS SELECT repeat(md5(n::text), 40) AS v FROM generate_series(1, 2000) n" >/dev/null
  mount -t tmpfs -o "size=256k,mode=0755,uid=$(id -u "$PG_USER")" tmpfs "$FULL"
  expect_contains "full disk" "$(dbact '{"Action":"backup","Name":"shop"}' | err)" "No space left on device"
  expect_eq "nothing left on the full disk" "$(ls -A "$FULL")" ""
  unmount_full
  psql_db shop "DROP TABLE fat" >/dev/null
else
  echo "SKIP: the full-disk backup needs root to mount a small file system"
fi
expect_eq "backup checks the name" "$(dbact '{"Action":"backup","Name":"../x"}' | err)" "invalid database name"
expect_eq "backup with a capital" "$(dbact '{"Action":"Backup","Name":"shop"}' | err)" "unknown action"

# --- structure ---
# Without a schema the structure is looked up in public.
ST=$(get "structure?db=shop&table=it's%20%22q%22")
expect_eq "indexes, primary first" "$(echo "$ST" | jq -c '[.indexes[] | [.name, .primary, .unique]]')" \
  '[["it'"'"'s \"q\"_pkey",true,true],["it'"'"'s \"q\"_code_key",false,true]]'
expect_eq "constraints by type" "$(echo "$ST" | jq -c '[.constraints[].type]')" '["check","foreign key","primary key","unique"]'
expect_eq "sizes and comment" "$(echo "$ST" | jq -c '[.kind, .rows, .comment, (.totalSize > 0)]')" '["r",0,"quoted one",true]'
expect_true "ddl cleaned" "echo \"\$(echo '$(echo "$ST" | jq -r .ddl | base64 -w0)' | base64 -d)\" | head -1 | grep -q '^CREATE TABLE public.\"it'\''s \"\"q\"\"\" ('"
expect_eq "no indexes" "$(get 'structure?db=shop&table=empty' | jq -c '[.indexes, .constraints]')" '[null,null]'
psql_db postgres "CREATE DATABASE legacy" >/dev/null
psql_db postgres "ALTER DATABASE legacy SET standard_conforming_strings = off" >/dev/null
psql_db legacy "CREATE TABLE \"x\\'y\" (id int PRIMARY KEY)" 2>/dev/null
expect_eq "backslash and quote in a name, old string rules" \
  "$(get "structure?db=legacy&table=x%5C'y" | jq -c '[.indexes[0].name, .rows]')" '["x\\'"'"'y_pkey",0]'
expect_contains "view ddl" "$(get 'structure?db=shop&schema=public&table=v' | jq -r .ddl)" "CREATE VIEW public.v AS"

# --- roles ---
role() { post role "$1"; }
PW=$'it\'s a "quote" and a \\ backslash'
wl_mark_log
expect_eq "create role" "$(role "$(jq -nc --arg p "$PW" '{action:"create",name:"my-app",password:$p,login:true,db:"shop"}')" | jq -c .)" '{"ok":true}'
expect_true "role logged" "wl_new_log | grep -qF '[postgres] ok      PostgreSQL user my-app created.'"
expect_eq "listed" "$(get roles | jq -c '[.[] | select(.name=="my-app" or .name=="bob") | [.name, .login, .password, .super]]')" \
  '[["bob",false,false,false],["my-app",true,true,false]]'
expect_eq "no predefined roles" "$(get roles | jq '[.[] | select(.name | startswith("pg_"))] | length')" 0
# The stored verifier must match the password exactly.
scram_ok() {
  /usr/bin/python3 - "$1" "$(psql_db postgres "SELECT rolpassword FROM pg_authid WHERE rolname='$2'")" <<'PY'
import base64, hashlib, hmac, sys
pw, stored = sys.argv[1].encode(), sys.argv[2]
head, keys = stored.split("$", 1)[1].rsplit("$", 1)
iters, salt = head.split(":")
server_key = base64.b64decode(keys.split(":")[1])
salted = hashlib.pbkdf2_hmac("sha256", pw, base64.b64decode(salt), int(iters))
sys.exit(0 if hmac.new(salted, b"Server Key", hashlib.sha256).digest() == server_key else 1)
PY
}
expect_true "password stored intact" "scram_ok \"\$PW\" my-app"
expect_eq "grant on the database" "$(psql_db shop "SELECT has_database_privilege('my-app', 'shop', 'CREATE'), has_schema_privilege('my-app', 'public', 'CREATE')")" "t|t"
expect_true "password never in the server log" "! grep -qF 'backslash' '$ROOT/logs/postgres_console.log'"
role '{"Action":"create","Name":"my-app"}' >/dev/null
expect_true "a failed create leaves no password in the log either" "! grep -qF 'quote' '$ROOT/logs/postgres_console.log'"
role "$(jq -nc '{action:"password",name:"my-app",password:"new\\pw'"'"'"}')" >/dev/null
expect_true "new password" "scram_ok 'new\\pw'\"'\" my-app"
role '{"Action":"password","Name":"my-app","Password":""}' >/dev/null
expect_eq "password removed" "$(get roles | jq -c '.[] | select(.name=="my-app") | .password')" false
expect_eq "NOLOGIN SUPERUSER" "$(role '{"Action":"create","Name":"grp","Super":true}' | jq -c .) $(psql_db postgres "SELECT rolcanlogin, rolsuper FROM pg_roles WHERE rolname='grp'")" '{"ok":true} f|t'
expect_eq "drop postgres" "$(role '{"Action":"drop","Name":"postgres"}' | err)" "Wendlor Panel needs the postgres user, so it can't be deleted"
expect_eq "bad user name" "$(role '{"Action":"create","Name":"1a"}' | err)" "use letters, numbers and _ for the user name"
expect_eq "unknown role action" "$(role '{"Action":"Drop","Name":"grp"}' | err)" "unknown action"
expect_contains "owner can't be dropped" "$(role '{"Action":"drop","Name":"my-app"}' | err)" 'role "my-app" cannot be dropped because some objects depend on it'
expect_eq "drop" "$(role '{"Action":"drop","Name":"grp"}' | jq -c .)" '{"ok":true}'

# --- with the server stopped ---
wl_mark_log
wl_api POST /api/module/postgres/stop '{}' >/dev/null
wl_wait_new_log "PostgreSQL stopped." || fail "postgres did not stop"
expect_contains "drop fails in its backup" "$(dbact '{"Action":"drop","Name":"shop"}' | err)" "couldn't back up shop before deleting it: pg_dump: "
expect_eq "overview when stopped" "$(get server | err)" "PostgreSQL isn't running. Start it on the Control panel."
wl_quit
