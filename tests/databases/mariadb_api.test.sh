#!/usr/bin/env bash
# The db and studio endpoints against a real MariaDB started through the
# panel: every action with its texts, hostile names refused with nothing
# changed, a streamed import that fails at line 3, paged and sorted rows, and
# the console with several result sets; imports that reach outside their
# database or the server's files folder are stopped, and neither an import nor
# the console makes the client read a local file. A refused import, or one
# that failed before anything of it stayed, leaves no database it created.
# Dumps are private to the panel's account, and one that can't be written
# whole (a full disk) leaves nothing.
source "$(dirname "$0")/../lib.sh"
wl_setup
# A small file system for the full-disk case, mounted while that case runs.
FULL=$ROOT/backups/databases
unmount_full() { mountpoint -q "$FULL" && umount "$FULL"; return 0; }
trap 'unmount_full; wl_cleanup' EXIT
export WAIT_SECS=90
P=$(jq -r .mysqlPort "$ROOT/wendlor.json")
sql() { MYSQL_PWD= mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$P" -u root -N -B -e "$1"; }
# err METHOD PATH BODY: the error text of a refused call (and its status must be 400).
err() { wl_call "$@"; [ "$STATUS" = 400 ] || fail "$2 $3: status $STATUS"; jq -r .error <<<"$BODY"; }
import() { curl -s -X POST -H "X-WL-Token: $TOKEN" --data-binary "@$2" "http://$ADDR/api/db/import?name=$1"; }

wl_start
# Stopped server: lists fail with the readiness text, the console answers it inside a success.
expect_eq "list, stopped" "$(err GET /api/db)" "Start MySQL first."
wl_call POST /api/studio '{"DB":"","SQL":"SELECT 1"}'
expect_eq "console, stopped" "$STATUS $(jq -c '[.error, .sets]' <<<"$BODY")" '200 ["Start MySQL first.",[]]'

wl_api POST /api/module/mysql/start '{}' >/dev/null
# A first start makes the data folder first: on a loaded machine that takes a while.
WAIT_SECS=$WL_MYSQL_START_SECS wl_wait_log "MySQL is running" ||
  { fail "MySQL did not start: $(grep -F '[mysql]' "$ROOT/logs/panel.log" | tail -n 8)"; exit 1; }

# Actions and their answers; keys match without regard to case.
wl_call POST /api/db '{"action":"create","name":"shop"}'
expect_eq "create, lower-case keys" "$STATUS $BODY" '200 {"ok":true}'
wl_call POST /api/db '{"ACTION":"create","NAME":"shop"}'
expect_eq "create again" "$STATUS $BODY" '200 {"ok":true}'
expect_eq "logged twice" "$(grep -c '\[mysql\] ok      Created database shop\.$' "$ROOT/logs/panel.log")" 2
expect_eq "Create is not create" "$(err POST /api/db '{"Action":"Create","Name":"x"}')" "unknown action"
expect_eq "users path is an action" "$(err POST /api/db/users '{}')" "unknown action"
expect_eq "not JSON" "$(err POST /api/db 'nope')" "$(err POST /api/studio 'nope')"
expect_eq "wrong type" "$(err POST /api/db '{"Action":5}')" "json: cannot unmarshal number into field Action of type string"

# Hostile names: refused with the texts, nothing reaches the server.
before=$(sql "SHOW DATABASES" | sort | tr '\n' ' ')
for name in 'a`b' "a'b" '../x' '-x' "$(printf 'a%.0s' {1..65})" 'a b' 'caf\u00e9' ''; do
  expect_eq "create [$name]" "$(err POST /api/db "{\"Action\":\"create\",\"Name\":\"$name\"}")" \
    "database names can use letters, numbers and _ only"
  expect_eq "drop [$name]" "$(err POST /api/db "{\"Action\":\"drop\",\"Name\":\"$name\"}")" "invalid database name"
  expect_eq "backup [$name]" "$(err POST /api/db "{\"Action\":\"backup\",\"Name\":\"$name\"}")" "invalid database name"
  expect_eq "user [$name]" "$(err POST /api/db "{\"Action\":\"user\",\"User\":\"$name\",\"Password\":\"long enough\"}")" \
    "user names can use letters, numbers and _ only"
  expect_eq "grant on [$name]" "$(err POST /api/db "{\"Action\":\"user\",\"User\":\"u1\",\"Password\":\"long enough\",\"Name\":\"$name!\"}")" \
    "invalid database name"
done
expect_eq "import [../x]" "$(curl -s -X POST -H "X-WL-Token: $TOKEN" --data-binary 'SELECT 1' "http://$ADDR/api/db/import?name=..%2Fx" | jq -r .error)" \
  "database names can use letters, numbers and _ only"
expect_eq "nothing changed" "$(sql "SHOW DATABASES" | sort | tr '\n' ' ')" "$before"
expect_eq "no account u1" "$(sql "SELECT COUNT(*) FROM mysql.user WHERE User='u1'")" 0
expect_eq "drop mysql" "$(err POST /api/db '{"Action":"drop","Name":"mysql"}')" "invalid database name"
wl_call POST /api/db '{"Action":"backup","Name":"mysql"}'
DUMP=$(jq -r .file <<<"$BODY")
expect_true "backup of mysql allowed" "[ -s '$DUMP' ]"
expect_eq "the dump and its folders are private" "$(stat -c %a "$DUMP" "$ROOT/backups/databases" "$ROOT/backups")" $'600\n700\n700'
expect_true "another account can't read a dump" "! runuser -u nobody -- cat '$DUMP'"

# A dump that doesn't fit: the tool's error, and no file left behind.
if [ "$(id -u)" = 0 ]; then
  sql "CREATE DATABASE fat; CREATE TABLE fat.t (v LONGTEXT); INSERT INTO fat.t VALUES (REPEAT('x', 3000000))"
  mount -t tmpfs -o size=1m,mode=0755 tmpfs "$FULL"
  expect_contains "full disk" "$(err POST /api/db '{"Action":"backup","Name":"fat"}')" "backup of fat failed: mariadb-dump: "
  expect_eq "nothing left on the full disk" "$(ls -A "$FULL")" ""
  unmount_full
  sql "DROP DATABASE fat"
else
  echo "SKIP: the full-disk dump needs root to mount a small file system"
fi

# Accounts: the length rule comes first; two 2-byte letters are 4 bytes.
expect_eq "short password first" "$(err POST /api/db '{"Action":"user","User":"bad-name","Password":"abc"}')" \
  "use a password of at least 4 characters"
wl_call POST /api/db '{"Action":"user","User":"bob","Password":"\u00e9\u00e9","Name":"shop"}'
expect_eq "user on shop" "$STATUS $BODY" '200 {"ok":true}'
wl_call POST /api/db '{"Action":"user","User":"bob","Password":"it'"'"'s \\\\ new","Name":"*"}'
expect_eq "user again on all" "$STATUS $BODY" '200 {"ok":true}'
expect_eq "both host forms" "$(sql "SELECT Host FROM mysql.user WHERE User='bob' ORDER BY Host" | tr '\n' ' ')" "127.0.0.1 localhost "
expect_eq "new password works" "$(MYSQL_PWD='it'"'"'s \\ new' mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$P" -u bob -N -B -e 'SELECT 1')" 1
expect_contains "log" "$(cat "$ROOT/logs/panel.log")" "User bob can now use shop.*."
expect_contains "log" "$(cat "$ROOT/logs/panel.log")" "User bob can now use *.*."
expect_not_contains "password never logged" "$(cat "$ROOT/logs/panel.log")" "new"
wl_call GET /api/db/users
expect_eq "accounts" "$BODY" '["bob","root"]'

# Import: streamed, creates the database, stops at line 3 keeping lines 1-2.
printf 'CREATE TABLE a(x INT);\nINSERT INTO a VALUES(1);\nNOT SQL;\nINSERT INTO a VALUES(2);\n' > "$T/bad.sql"
out=$(import imp "$T/bad.sql")
expect_contains "import error" "$(jq -r .error <<<"$out")" "import failed: "
expect_contains "client's message" "$(jq -r .error <<<"$out")" "ERROR 1064 (42000) at line 3"
expect_eq "lines 1-2 kept" "$(sql 'SELECT x FROM imp.a')" 1
# A failed import whose file left nothing in the database it created takes
# the database away again; one into a database that was there keeps it.
printf 'SET @a = 1;\nNOT SQL;\nCREATE TABLE a(x INT);\n' > "$T/badfirst.sql"
wl_mark_log
expect_contains "failed at once" "$(import failedfirst "$T/badfirst.sql" | jq -r .error)" "ERROR 1064 (42000) at line 2"
expect_eq "its new database is gone" "$(sql "SHOW DATABASES LIKE 'failedfirst'")" ""
expect_contains "and the log says so" "$(wl_new_log)" \
  "Removed database failedfirst again: the import that created it didn't go through."
sql 'CREATE DATABASE waiting'
expect_contains "failed at once, into an existing one" "$(import waiting "$T/badfirst.sql" | jq -r .error)" "ERROR 1064"
expect_eq "that one stays" "$(sql "SHOW DATABASES LIKE 'waiting'")" "waiting"
sql 'DROP DATABASE waiting'
printf 'system touch %s/pwned\n\\! touch %s/pwned2\nSELECT 1;\n' "$T" "$T" > "$T/cmd.sql"
import imp "$T/cmd.sql" >/dev/null
expect_true "no client commands from an import" "[ ! -e '$T/pwned' ] && [ ! -e '$T/pwned2' ]"
/usr/bin/python3 - "$T/big.sql" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("CREATE TABLE t(id INT PRIMARY KEY, name VARCHAR(20), note TEXT);\n")
    for i in range(0, 1500, 100):
        f.write("INSERT INTO t VALUES " + ",".join("(%d,'n%04d',%s)" % (j, j, "NULL" if j % 2 else "''") for j in range(i, i + 100)) + ";\n")
PY
expect_eq "import answer" "$(import big "$T/big.sql")" '{"ok":true}'
expect_contains "import logged" "$(cat "$ROOT/logs/panel.log")" "Imported into database big."
# A body far larger than the panel's limit for JSON requests streams through.
/usr/bin/python3 - "$T/padded.sql" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("CREATE TABLE p(x INT);\n")
    line = "-- " + "x" * 1020 + "\n"
    for _ in range(48 * 1024):
        f.write(line)
    f.write("INSERT INTO p VALUES(42);\n")
PY
expect_eq "48 MiB import" "$(curl -s -X POST -T "$T/padded.sql" -H "X-WL-Token: $TOKEN" "http://$ADDR/api/db/import?name=padded")" '{"ok":true}'
expect_eq "all of it ran" "$(sql 'SELECT x FROM padded.p')" 42
sql 'DROP DATABASE padded'
wl_call GET /api/db/import
expect_eq "GET import lists" "$(jq -c '[.[].name]' <<<"$BODY")" '["big","imp","shop"]'
expect_eq "tables and no site" "$(jq -c '.[0] | [.tables, has("site"), (.size > 0)]' <<<"$BODY")" '[1,false,true]'

# Studio: table list, rows paged and sorted, NULL apart from empty text.
expect_eq "no db" "$(err GET /api/studio)" "choose a database"
expect_eq "bad db" "$(err GET '/api/studio/rows?db=a%60b&table=t')" "choose a database"
wl_call GET '/api/studio?db=big'
expect_eq "tables" "$(jq -c '[.[] | [.name, .kind, .engine]]' <<<"$BODY")" '[["t","table","InnoDB"]]'
expect_eq "a database that isn't there" "$(err GET '/api/studio?db=nosuch')" "no database called nosuch"
sql 'CREATE DATABASE bare'
wl_call GET '/api/studio?db=bare'
expect_eq "a database without tables" "$STATUS $BODY" "200 []"
sql 'DROP DATABASE bare'
wl_call GET '/api/studio/rows?db=big&table=t&per=2&page=3&order=id&desc=1'
expect_eq "sorted page" "$BODY" '{"columns":[{"name":"id","type":"int(11)","key":"PRI"},{"name":"name","type":"varchar(20)"},{"name":"note","type":"text"}],"page":3,"per":2,"rows":[["1493","n1493",null],["1492","n1492",""]],"total":1500}'
wl_call GET '/api/studio/rows?db=big&table=t&per=501&page=-3&order=id&desc=true'
expect_eq "normalised, desc only for 1" "$(jq -c '[.page, .per, .rows[0][0], (.rows | length)]' <<<"$BODY")" '[0,50,"0",50]'
wl_call GET '/api/studio/rows?db=big&table=t&per=500&page=3&order=ID&desc=1'
expect_eq "unknown sort column, past the end" "$(jq -c '[.per, .rows, .total]' <<<"$BODY")" '[500,[],1500]'
expect_eq "no table" "$(err GET '/api/studio/rows?db=big&table=nope')" "no table called nope in big"
sql 'CREATE TABLE big.`we``ird` (v INT); CREATE VIEW big.v AS SELECT 1 AS one'
wl_call GET '/api/studio/rows?db=big&table=we%60ird'
expect_eq "backtick quoted, empty table" "$(jq -c '[.rows, .total]' <<<"$BODY")" '[[],0]'
wl_call GET '/api/studio?db=big'
expect_eq "view kind" "$(jq -c '[.[] | .kind]' <<<"$BODY")" '["table","view","table"]'

# Console: every set kept, the failing statement's ERROR line alone, 1000-row limit.
wl_call POST /api/studio '{"db":"big","sql":"SELECT id FROM t WHERE id<2 ORDER BY id; SELECT * FROM missing; SELECT 3"}'
expect_eq "two statements, second fails" "$(jq -c '[.sets, .error]' <<<"$BODY")" \
  '[[{"statement":"SELECT id FROM t WHERE id<2 ORDER BY id","columns":["id"],"rows":[["0"],["1"]]}],"ERROR 1146 (42S02) at line 1: Table '"'"'big.missing'"'"' doesn'"'"'t exist"]'
wl_call POST /api/studio '{"DB":"big","SQL":"SELECT id FROM t ORDER BY id LIMIT 1001"}'
expect_eq "1001 rows" "$(jq -c '.sets[0] | [(.rows | length), .more]' <<<"$BODY")" '[1000,true]'
wl_call POST /api/studio '{"DB":"big","SQL":"SELECT id FROM t ORDER BY id LIMIT 1000"}'
expect_eq "1000 rows" "$(jq -c '.sets[0] | [(.rows | length), has("more")]' <<<"$BODY")" '[1000,false]'
wl_call POST /api/studio '{"DB":"","SQL":"UPDATE big.t SET note=NULL WHERE id=0"}'
expect_eq "only a change: no sets, no error" "$(jq -c '[.sets, has("error"), (.ms >= 0)]' <<<"$BODY")" '[[],false,true]'
expect_eq "blank SQL" "$(err POST /api/studio '{"DB":"big","SQL":" \n\t"}')" "type some SQL first"
expect_eq "bad DB" "$(err POST /api/studio '{"DB":"../x","SQL":"SELECT 1"}')" "invalid database name"

# Back up all stops nothing when all succeed; drop saves a dump first.
wl_call POST /api/db '{"Action":"backupall"}'
expect_eq "backupall" "$STATUS $BODY" '200 {"ok":true}'
expect_eq "one file each" "$(ls "$ROOT"/backups/databases/20*/ | sed 's/-[0-9-]*\.sql$//' | tr '\n' ' ')" "big imp shop "
expect_contains "backupall logged" "$(cat "$ROOT/logs/panel.log")" "Backed up 3 database(s) to $ROOT/backups/databases/20"
wl_call POST /api/db '{"Action":"drop","Name":"imp"}'
expect_eq "drop" "$STATUS $BODY" '200 {"ok":true}'
expect_true "dump before delete" "ls '$ROOT'/backups/databases/before-delete/imp-*.sql"
expect_eq "every folder 0700, every dump 0600, no temporary left" \
  "$(find "$ROOT/backups" \( -type d ! -perm 700 \) -o \( -type f ! -perm 600 \) -o -name '.*')" ""
expect_contains "drop logged" "$(cat "$ROOT/logs/panel.log")" "Deleted database imp."
expect_eq "gone" "$(sql "SHOW DATABASES LIKE 'imp'")" ""

# An imported file writes server-side files only into data/mysql-files.
printf "SELECT 'x' INTO OUTFILE '%s/outside.txt';\n" "$T" > "$T/out.sql"
expect_contains "import: INTO OUTFILE elsewhere refused" "$(import big "$T/out.sql" | jq -r .error)" "ERROR 1290"
expect_true "nothing written elsewhere" "[ ! -e '$T/outside.txt' ]"
printf "SELECT 'x' INTO OUTFILE '%s/data/mysql-files/inside.txt';\n" "$ROOT" > "$T/in.sql"
expect_eq "import: INTO OUTFILE inside works" "$(import big "$T/in.sql")" '{"ok":true}'
expect_eq "written there" "$(cat "$ROOT/data/mysql-files/inside.txt")" "x"

# The panel's backup of blog creates and selects blog. Imported into another
# database it is refused before it reaches blog, from the client and from the
# page's endpoint alike; imported into blog it restores blog.
sql "CREATE DATABASE blog; CREATE TABLE blog.posts (id INT PRIMARY KEY, title TEXT); INSERT INTO blog.posts VALUES (1, 'first')"
wl_call POST /api/db '{"Action":"backup","Name":"blog"}'
DUMP=$(jq -r .file <<<"$BODY")
expect_contains "the backup selects its database" "$(grep -c '^USE `blog`;' "$DUMP")" 1
sql "INSERT INTO blog.posts VALUES (2, 'after the backup')"
wl_mark_log
out=$(wl_cli db import restorecheck "$DUMP" 2>&1; echo "rc=$?")
LINE=$(grep -n -m1 'CREATE DATABASE' "$DUMP" | cut -d: -f1)
expect_contains "refused with both names and what to do" "$out" \
  "import failed: this file restores the database blog, not restorecheck (line $LINE names it); the import stopped before that statement. Import it into blog, or remove the lines that name blog from it."
expect_not_contains "the client fails" "$out" "rc=0"
expect_eq "blog keeps the post written after the backup" "$(sql 'SELECT id FROM blog.posts ORDER BY id' | tr '\n' ' ')" "1 2 "
expect_eq "restorecheck, made by the import, is gone again" "$(sql "SHOW DATABASES LIKE 'restorecheck'")" ""
expect_eq "no success logged" "$(wl_new_log | grep -c 'Imported into database')" 0
out=$(import newdb "$DUMP")
expect_contains "the page's import is refused too" "$(jq -r .error <<<"$out")" "this file restores the database blog, not newdb"
expect_eq "no newdb left behind" "$(sql "SHOW DATABASES LIKE 'newdb'")" ""
expect_eq "blog still whole" "$(sql 'SELECT id FROM blog.posts ORDER BY id' | tr '\n' ' ')" "1 2 "
sql "CREATE DATABASE keepme; CREATE TABLE keepme.mine (x INT); INSERT INTO keepme.mine VALUES (7)"
expect_contains "refused into a database that was there" "$(import keepme "$DUMP" | jq -r .error)" "not keepme"
expect_eq "which stays with its data" "$(sql 'SELECT x FROM keepme.mine')" 7
sql 'CREATE DATABASE bare'
expect_contains "refused into an empty one that was there" "$(import bare "$DUMP" | jq -r .error)" "not bare"
expect_eq "which stays too" "$(sql "SHOW DATABASES LIKE 'bare'")" "bare"
sql 'DROP DATABASE keepme; DROP DATABASE bare'
out=$(wl_cli db import blog "$DUMP" 2>&1; echo "rc=$?")
expect_eq "into its own database" "$out" "rc=0"
expect_eq "blog as it was backed up" "$(sql 'SELECT id FROM blog.posts ORDER BY id' | tr '\n' ' ')" "1 "
expect_contains "logged" "$(wl_new_log)" "Imported into database blog."
# Statements before the switch have run, nothing after it. A database the
# import made goes with what ran in it; one that was there keeps it.
printf 'CREATE TABLE before_use (x INT);\nUSE blog;\nCREATE TABLE after_use (x INT);\n' > "$T/switch.sql"
sql 'CREATE DATABASE switched'
expect_contains "a plain USE" "$(import switched "$T/switch.sql" | jq -r .error)" "restores the database blog, not switched (line 2 names it)"
expect_eq "ran up to it, nothing from it on" \
  "$(sql "SELECT GROUP_CONCAT(CONCAT(table_schema, '.', table_name)) FROM information_schema.tables WHERE table_name IN ('before_use', 'after_use')")" \
  "switched.before_use"
expect_contains "into a new name" "$(import switchednew "$T/switch.sql" | jq -r .error)" "not switchednew (line 2 names it)"
expect_eq "the new one is gone, with what ran in it" "$(sql "SHOW DATABASES LIKE 'switched%'")" "switched"

# LOAD DATA LOCAL would make the client read a file as the panel's account:
# refused from an import and from the console, and nothing of the file lands.
printf 'secret-marker-4711\n' > "$T/secret.txt"
sql 'CREATE DATABASE locals; CREATE TABLE locals.t (v TEXT)'
printf "SELECT 1;\nLOAD DATA LOCAL INFILE '%s' INTO TABLE t;\n" "$T/secret.txt" > "$T/local.sql"
out=$(import locals "$T/local.sql" | jq -r .error)
expect_true "import: LOAD DATA LOCAL fails at its line" "[[ \"\$out\" == 'import failed: '*'ERROR '*' at line 2: '* ]]"
wl_call POST /api/studio "{\"DB\":\"locals\",\"SQL\":\"LOAD DATA LOCAL INFILE '$T/secret.txt' INTO TABLE t\"}"
expect_contains "console: LOAD DATA LOCAL fails" "$STATUS $(jq -r .error <<<"$BODY")" "200 ERROR"
expect_eq "no row from the file" "$(sql 'SELECT COUNT(*) FROM locals.t')" 0

wl_api POST /api/module/mysql/stop '{}' >/dev/null
wl_wait_log "MySQL stopped." || fail "MySQL did not stop"
wl_quit
