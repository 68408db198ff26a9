#!/usr/bin/env bash
# MariaDB from the root folder: the first start creates the data folder and
# later ones don't, the generated option files, the user's file read last and
# never changed, server-side files kept to data/mysql-files, clean stops with
# the right root password and a forced one with a wrong password.
source "$(dirname "$0")/../lib.sh"
wl_setup
export WAIT_SECS=$WL_MYSQL_START_SECS
P=$(jq -r .mysqlPort "$ROOT/wendlor.json")
INI=$ROOT/config/my.ini
sql_tcp() { MYSQL_PWD=${PW:-} mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$P" -u root -N -B -e "$1"; }
# Under root the server keeps its socket in a folder of the worker account's own.
SOCK=$ROOT/tmp/mysql.sock
[ "$(id -u)" = 0 ] && SOCK=$ROOT/tmp/mysql/mysql.sock
sql_sock() { MYSQL_PWD=${PW:-} mariadb --no-defaults -S "$SOCK" -u root -N -B -e "$1"; }
mysql_lines() { wl_new_log | grep -F '[mysql]'; }
# act ACTION LAST-LINE: runs the module action and waits for its last line.
act() { wl_mark_log; wl_api POST "/api/module/mysql/$1" '{}' >/dev/null; wl_wait_new_log "$2"; }
RUNNING="MySQL is running on 127.0.0.1:$P (user root, no password until you set one)."
WITH_PW="MySQL is running on 127.0.0.1:$P (user root, with the root password from Settings)."
STOPPED="[mysql] ok      MySQL stopped."
REFUSED="[mysql] warn    MySQL refused a clean shutdown (wrong root password). Add the root password in Settings. Forcing it to stop."

wl_start
expect_true "first start answers" "act start '$RUNNING'"
expect_eq "first start's lines" "$(mysql_lines)" \
"[mysql] info    Creating the database folder (first start only)…
[mysql] ok      Database folder created at $ROOT/data/mysql.
[mysql] info    Starting MySQL (MariaDB) on port $P…
[mysql] ok      $RUNNING"
expect_eq "runs with the generated file only" "$(pgrep -af -- "$INI" | cut -d' ' -f2-)" "/usr/sbin/mariadbd --defaults-file=$INI"
if [ "$(id -u)" = 0 ]; then
  expect_eq "a root panel's server runs as the worker account, started as it" \
    "$(ps -o user= -p "$(pgrep -f -- "--defaults-file=$INI")" | tr -d ' ') $(grep -c '^user=' "$INI")" "www-data 0"
  expect_eq "its socket, pid file and temporary files are in a folder of its own" \
    "$(stat -c '%U %a' "$ROOT/tmp/mysql") $(grep -E '^(pid-file|tmpdir)=' "$INI" | tr '\n' ' ')" \
    "www-data 755 pid-file=\"$ROOT/tmp/mysql/mysqld.pid\" tmpdir=\"$ROOT/tmp/mysql\" "
  expect_eq "tmp/ stays root's alone" "$(stat -c '%U %a' "$ROOT/tmp")" "root 755"
  OWNER=www-data
else
  expect_eq "its temporary tables stay in the root folder" "$(grep '^tmpdir=' "$INI")" "tmpdir=\"$ROOT/tmp\""
  expect_eq "a user's server runs as the user" "$(grep -c '^user=' "$INI")" 0
  OWNER=$(id -un)
fi
expect_eq "user's file read last" "$(tail -1 "$INI")" "!include $ROOT/config/my-custom.ini"
expect_eq "user's file" "$(wc -c < "$ROOT/config/my-custom.ini")" 134
expect_eq "socket, no password" "$(sql_sock 'SELECT CURRENT_USER()')" "root@localhost"
expect_eq "TCP, utf8mb4" "$(sql_tcp 'SELECT @@character_set_server')" "utf8mb4"
expect_eq "loopback only" "$(sql_tcp 'SELECT @@bind_address')" "127.0.0.1"
sql_tcp "CREATE DATABASE wl_probe"

# What the server reads and writes for SQL stays in its own folder, whoever
# asks (any local account may log in as MariaDB's root).
FILES=$ROOT/data/mysql-files
expect_eq "files folder in my.ini" "$(grep '^secure_file_priv=' "$INI")" "secure_file_priv=\"$FILES\""
expect_eq "folder private to the server's account" "$(stat -c '%a %U %F' "$FILES")" "700 $OWNER directory"
as_nobody() { runuser -u nobody -- env MYSQL_PWD= mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$P" -u root -N -B -e "$1" 2>&1; }
expect_contains "INTO OUTFILE elsewhere refused" "$(as_nobody "SELECT 'x' INTO OUTFILE '$T/cron-x'")" "ERROR 1290"
expect_true "nothing written elsewhere" "[ ! -e '$T/cron-x' ]"
sql_tcp "SELECT 'in' INTO OUTFILE '$FILES/in.txt'"
expect_eq "INTO OUTFILE inside works" "$(cat "$FILES/in.txt")" "in"
expect_eq "LOAD DATA from inside works" \
  "$(sql_tcp "CREATE TABLE wl_probe.f (v TEXT); LOAD DATA INFILE '$FILES/in.txt' INTO TABLE wl_probe.f; SELECT v FROM wl_probe.f")" "in"
expect_contains "LOAD DATA elsewhere refused" "$(as_nobody "LOAD DATA INFILE '/etc/hostname' INTO TABLE wl_probe.f")" "ERROR 1290"
# A data folder from a start before the files folder existed gets one.
rm -rf "$FILES"

printf '[mysqld]\nmax_connections=77\n' >> "$ROOT/config/my-custom.ini"
cp "$ROOT/config/my-custom.ini" "$T/custom.copy"
expect_true "restart answers" "act restart '$RUNNING'"
expect_eq "restart's lines, no second creation" "$(mysql_lines)" \
"[mysql] info    Stopping MySQL…
$STOPPED
[mysql] info    Starting MySQL (MariaDB) on port $P…
[mysql] ok      $RUNNING"
expect_true "clean shutdown through the admin tool" \
  "grep -q 'initiated by: root\[root\] @ localhost \[127.0.0.1\]): Normal shutdown' '$ROOT/logs/mysql_error.log'"
expect_eq "user's setting in force" "$(sql_tcp 'SELECT @@max_connections')" 77
expect_true "user's file unchanged" "cmp -s '$ROOT/config/my-custom.ini' '$T/custom.copy'"
expect_eq "data kept" "$(sql_tcp "SHOW DATABASES LIKE 'wl_probe'")" "wl_probe"
expect_eq "files folder made again" "$(stat -c '%a %U %F' "$FILES")" "700 $OWNER directory"
sql_tcp "SELECT 'again' INTO OUTFILE '$FILES/again.txt'"
expect_eq "and used" "$(cat "$FILES/again.txt")" "again"
expect_true "stops" "act stop 'MySQL stopped.'"
expect_eq "nothing left" "$(pgrep -f -- "$INI")" ""
# A link in the folder's place would open the whole disk: no start.
mv "$FILES" "$T/files.kept"
mkdir "$T/elsewhere"
ln -s "$T/elsewhere" "$FILES"
expect_true "a link refuses the start" "act start \"Couldn't prepare the folder for server-side files: $FILES isn't a folder\""
expect_eq "not started" "$(pgrep -f -- "$INI")" ""
rm "$FILES"
mv "$T/files.kept" "$FILES"
wl_quit

# A root password in Settings that the server doesn't have: the clean
# shutdown is refused and the server is stopped by signal.
jq '.mysqlRootPassword = "wl-s3cret"' "$ROOT/wendlor.json" > "$T/s.json" && mv "$T/s.json" "$ROOT/wendlor.json"
wl_start
expect_true "start with a password set" "act start '$WITH_PW'"
expect_true "forced to stop" "act stop 'MySQL stopped.'"
expect_eq "warned, then stopped" "$(mysql_lines)" \
"[mysql] info    Stopping MySQL…
$REFUSED
$STOPPED"
expect_eq "nothing left after the forced stop" "$(pgrep -f -- "$INI")" ""

# The same password set on the server: a clean stop, no warning.
expect_true "starts again" "act start '$WITH_PW'"
sql_tcp "ALTER USER 'root'@'localhost' IDENTIFIED BY 'wl-s3cret'"
expect_eq "password now needed" "$(sql_tcp 'SELECT 1' 2>&1 | grep -c 'Access denied')" 1
expect_true "stops cleanly" "act stop 'MySQL stopped.'"
expect_eq "no warning" "$(mysql_lines)" \
"[mysql] info    Stopping MySQL…
$STOPPED"
expect_eq "the admin tool shut it down" "$(grep -c 'initiated by: root\[root\] @ localhost' "$ROOT/logs/mysql_error.log")" 3
expect_eq "nothing left at the end" "$(pgrep -f -- "$INI")" ""
wl_quit
