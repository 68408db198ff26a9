#!/usr/bin/env bash
# Under a root panel another account's programs are never its servers, and
# MariaDB never starts as root. Another account's program that names MySQL's
# configuration and holds its port is not shown as MySQL; the DB page, a
# backup, Stop and Start hand it no password and it survives them all. Links
# the worker account planted at the names MariaDB tests in its data folder on
# every start lead to nothing being created, and another account's process
# that names a running server's configuration survives that server's stop.
source "$(dirname "$0")/../lib.sh"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
OTHER=wendlortest
id "$OTHER" >/dev/null 2>&1 || { echo "skipped: needs the $OTHER account"; exit 0; }
PW=wl-s3cret-pw
wl_setup "\"mysqlRootPassword\": \"$PW\""
export WAIT_SECS=$WL_MYSQL_START_SECS
MP=$(jq .mysqlPort "$ROOT/wendlor.json")
act() { wl_mark_log; wl_api POST "/api/module/$1/$2" '{}' >/dev/null; wl_wait_new_log "$3"; }
module() { wl_api GET /api/state | jq -c --arg id "$1" '.modules[] | select(.id == $id) | [.status, .pids]'; }
as() { setpriv --reuid="$1" --regid="$1" --init-groups -- "${@:2}"; }
alive() { wl_ours "$1" && [ "$(ps -o user= -p "$1" | tr -d ' ')" = "$2" ]; }
# Another account's bystander, started while the panel runs: its command line
# comes from a script file, so the root setpriv that starts it (which a pass of
# the panel's monitor may see) never names a server's configuration itself.
bystander() {
  local script
  script=$(mktemp "$T/.bystander.XXXXXX")
  printf 'exec /usr/bin/python3 -c "import time; time.sleep(300)" %q\n' "$1" > "$script"
  chmod 644 "$script"
  wl_as_account "$OTHER" /bin/bash "$script"
  BYSTANDER=$BG
  wl_wait_for "alive $BYSTANDER $OTHER && grep -q python3 /proc/$BYSTANDER/cmdline" || fail "the bystander runs"
  # The state then comes from a pass that saw it name the configuration.
  wl_monitor_pass || fail "a monitor pass after the bystander's start"
}

# ---- Another account's program on MySQL's port, naming config/my.ini ----
# It greets like MariaDB, asks for the password in clear text, and notes
# every connection in a file of its own.
OWN=$T/other
mkdir -p "$OWN" && chown "$OTHER" "$OWN"
cat > "$OWN/fake.py" <<'PY'
import socket, struct, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
open(sys.argv[2] + ".ready", "w").close()
salt = b"abcdefghijklmnopqrst"
caps = 0xffffffff & ~(1 << 11) & ~(1 << 5)
hello = (bytes([10]) + b"5.5.5-10.11.0-MariaDB\0" + struct.pack("<I", 1) + salt[:8] + b"\0" +
         struct.pack("<H", caps & 0xffff) + bytes([45]) + struct.pack("<H", 2) + struct.pack("<H", caps >> 16) +
         bytes([21]) + b"\0" * 10 + salt[8:] + b"\0" + b"mysql_native_password\0")
while True:
    c, _ = s.accept()
    c.settimeout(5)
    with open(sys.argv[2], "a") as f: f.write("connected\n")
    try:
        c.sendall(struct.pack("<I", len(hello))[:3] + b"\0" + hello)
        c.recv(4096)
        switch = b"\xfemysql_clear_password\0" + salt + b"\0"
        c.sendall(struct.pack("<I", len(switch))[:3] + b"\2" + switch)
        with open(sys.argv[2], "a") as f: f.write(c.recv(4096).hex() + "\n")
    except OSError:
        pass
    c.close()
PY
wl_as_account "$OTHER" /usr/bin/python3 "$OWN/fake.py" "$MP" "$OWN/got" "$ROOT/config/my.ini"
FAKE=$BG
WAIT_SECS=30 wl_wait_for "[ -e '$OWN/got.ready' ]" || fail "the other account's program listens"

wl_start
expect_eq "not shown as MySQL" "$(module mysql)" '["stopped",[]]'
wl_call GET /api/db
expect_eq "the DB page connects nowhere" "$STATUS $(jq -r .error <<< "$BODY")" "400 Start MySQL first."
wl_call POST /api/db '{"action":"backup","name":"shop"}'
expect_eq "nor does a backup" "$(jq -r .error <<< "$BODY")" "Start MySQL first."
wl_call POST /api/module/mysql/stop '{}'
expect_eq "Stop finds no MySQL to stop" "$(module mysql)" '["stopped",[]]'
expect_true "Start names the program on the port" \
  "act mysql start 'Port $MP is already in use by python3 (PID $FAKE).'"
expect_eq "nothing connected to it" "$(cat "$OWN/got" 2>/dev/null)" ""
expect_true "it survived them all" "alive $FAKE $OTHER"
wl_kill -9 "$FAKE"
wait "$FAKE" 2>/dev/null

# ---- The panel's own MySQL, with the root password set ----
RUNNING="MySQL is running on 127.0.0.1:$MP (user root, with the root password from Settings)."
expect_true "starts" "act mysql start '$RUNNING'"
MYSQLD=$(module mysql | jq -r '.[1][0]')
expect_eq "as the worker account" "$(ps -o user= -p "$MYSQLD" | tr -d ' ')" www-data
MYSQL_PWD= mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$MP" -u root \
  -e "ALTER USER root@localhost IDENTIFIED BY '$PW'" || fail "the root password is set"
wl_call GET /api/db
expect_eq "the DB page connects with the password" "$STATUS $BODY" "200 []"
# Another account's process naming the running server's configuration.
bystander "$ROOT/config/my.ini"
expect_eq "only the server is MySQL" "$(module mysql | jq -c '.[1]')" "[$MYSQLD]"
expect_true "stops cleanly" "act mysql stop 'MySQL stopped.'"
expect_not_contains "with the password" "$(wl_new_log)" "refused a clean shutdown"
expect_true "the other account's process survived" "alive $BYSTANDER $OTHER"
wl_kill -9 "$BYSTANDER"
wait "$BYSTANDER" 2>/dev/null

# ---- Links at the names MariaDB tests on every start ----
CLOSED=$T/root-only
mkdir -m 700 "$CLOSED"
HOST=$(hostname)
as www-data ln -s "$CLOSED/lower" "$ROOT/data/mysql/$HOST.lower-test"
as www-data ln -s "$CLOSED/upper" "$ROOT/data/mysql/$HOST.LOWER-TEST"
expect_true "starts over the links" "act mysql start '$RUNNING'"
expect_eq "nothing made behind them" "$(ls -A "$CLOSED")" ""
expect_true "stops again" "act mysql stop 'MySQL stopped.'"

# ---- Apache: another account's process naming httpd.conf ----
expect_true "Apache starts" "act apache start 'Apache is running'"
bystander "$ROOT/config/httpd.conf"
expect_not_contains "not one of Apache's" "$(module apache | jq -c '.[1]')" "$BYSTANDER"
expect_true "Apache stops" "act apache stop 'Apache stopped.'"
expect_true "the other account's process survived Stop Apache" "alive $BYSTANDER $OTHER"
wl_kill -9 "$BYSTANDER"
wait "$BYSTANDER" 2>/dev/null
wl_quit
