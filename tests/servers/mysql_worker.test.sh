#!/usr/bin/env bash
# Under a root panel MariaDB runs as the worker account: another local account
# that logs in as MariaDB's root (no password, over TCP) and points the
# server's logs at a folder only root may write gets nothing written there.
# A data folder that an earlier start left to root is handed over and starts
# with its data; a root folder the worker can't reach refuses the start with
# the way out.
source "$(dirname "$0")/../lib.sh"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
id wendlortest >/dev/null 2>&1 || { echo "skipped: needs the wendlortest account"; exit 0; }
wl_setup
export WAIT_SECS=$WL_MYSQL_START_SECS
P=$(jq -r .mysqlPort "$ROOT/wendlor.json")
INI=$ROOT/config/my.ini
RUNNING="MySQL is running on 127.0.0.1:$P (user root, no password until you set one)."
act() { wl_mark_log; wl_api POST "/api/module/mysql/$1" '{}' >/dev/null; wl_wait_new_log "$2"; }
sql_tcp() { MYSQL_PWD= mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$P" -u root -N -B -e "$1"; }
# Another account, logged in as MariaDB's root; --force runs every statement
# read from the input whether or not the one before it was refused.
as_other() {
  runuser -u wendlortest -- env MYSQL_PWD= mariadb --no-defaults --force --protocol=TCP -h 127.0.0.1 -P "$P" \
    -u root -N -B <<< "$1" 2>&1
}
server_pid() { pgrep -f -- "--defaults-file=$INI" | head -1; }

wl_start
expect_true "starts" "act start '$RUNNING'"
expect_eq "the server's account" "$(ps -o user= -p "$(server_pid)" | tr -d ' ')" www-data
expect_eq "what it keeps is the account's" \
  "$(stat -c '%U' "$ROOT/data/mysql" "$ROOT/data/mysql-files" "$ROOT/tmp/mysql" "$ROOT/tmp/mysql/mysql.sock" \
    "$ROOT/tmp/mysql/mysqld.pid" "$ROOT/logs/mysql_error.log" | sort -u)" www-data
expect_contains "its error log is written" "$(cat "$ROOT/logs/mysql_error.log")" "ready for connections"

# A folder only root may write, with a file of root's in it.
CLOSED=$T/root-only
mkdir -m 700 "$CLOSED"
printf 'root:x:0:0\n' > "$CLOSED/passwd"
OUT=$(as_other "SET GLOBAL general_log_file='$CLOSED/general.log'; SET GLOBAL general_log=ON;
  SET GLOBAL slow_query_log_file='$CLOSED/slow.log'; SET GLOBAL long_query_time=0; SET GLOBAL slow_query_log=ON;
  SELECT 'wl-probe';
  SET GLOBAL general_log_file='$CLOSED/passwd'; SELECT 'wl-probe ALL=(ALL) NOPASSWD: ALL';
  SET GLOBAL general_log=OFF; SET GLOBAL slow_query_log=OFF;")
expect_contains "the other account is MariaDB's root" "$OUT" "wl-probe"
expect_eq "nothing new in root's folder" "$(ls -A "$CLOSED")" "passwd"
expect_eq "root's file unchanged" "$(cat "$CLOSED/passwd")" "root:x:0:0"
expect_eq "still running" "$(sql_tcp 'SELECT 1')" 1

# A data folder from an earlier start as root, a row in it, the pid file a
# killed root server left where earlier versions kept it, and one a killed
# server left in its own folder.
sql_tcp "CREATE DATABASE wl_old; CREATE TABLE wl_old.t (v TEXT); INSERT INTO wl_old.t VALUES ('kept')"
expect_true "stops" "act stop 'MySQL stopped.'"
chown -R root:root "$ROOT/data/mysql" "$ROOT/data/mysql-files" "$ROOT/logs/mysql_error.log"
echo 99999 > "$ROOT/tmp/mysqld.pid"
echo 99998 > "$ROOT/tmp/mysql/mysqld.pid" && chown www-data "$ROOT/tmp/mysql/mysqld.pid"
expect_true "starts on root's old folder" "act start '$RUNNING'"
expect_eq "the row is back" "$(sql_tcp 'SELECT v FROM wl_old.t')" kept
expect_eq "every file handed over" "$(find "$ROOT/data/mysql" "$ROOT/data/mysql-files" ! -user www-data | head -3)" ""
expect_eq "runs as the worker again" "$(ps -o user= -p "$(server_pid)" | tr -d ' ')" www-data
expect_true "stops again" "act stop 'MySQL stopped.'"
expect_eq "nothing left" "$(server_pid)" ""
wl_quit

# A root folder inside a folder the worker account can't enter: the start is
# refused with the way out, as the web servers' warning gives it.
mkdir -m 700 "$T/closed"
mv "$ROOT" "$T/closed/r"
ROOT=$T/closed/r
export WENDLOR_ROOT=$ROOT
INI=$ROOT/config/my.ini
wl_start
expect_true "refused" "act start 'or let the account through with: chmod o+x'"
expect_contains "with the way out" "$(wl_new_log)" \
  "MySQL runs as www-data, which can't enter $T/closed, so it can't start. Use a root folder elsewhere (start the panel with WENDLOR_ROOT set, for example to /srv/wendlor), or let the account through with: chmod o+x $T/closed"
expect_eq "not started" "$(server_pid)" ""
chmod o+x "$T/closed"
expect_true "starts once the account gets through" "act start '$RUNNING'"
expect_eq "with its data" "$(sql_tcp 'SELECT v FROM wl_old.t')" kept
expect_true "stops at the end" "act stop 'MySQL stopped.'"
wl_quit
