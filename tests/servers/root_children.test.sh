#!/usr/bin/env bash
# A root panel run in the foreground on a terminal of its own (a
# pseudo-terminal), with Apache, Nginx with its PHP pool, MariaDB, Redis and
# a dev server running: no other process has that terminal, as its
# controlling terminal or as an open descriptor; and a variable root started
# the panel with, also one named like a locale's (LC_), reaches neither the
# worker account's processes nor the masters of Apache and Nginx, nor PHP
# under either server.
source "$(dirname "$0")/../lib.sh"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
for p in /usr/sbin/apache2 /usr/sbin/nginx /usr/bin/php-cgi /usr/sbin/mariadbd /usr/bin/redis-server; do
  [ -x "$p" ] || { echo "SKIP: $p is needed"; exit 0; }
done
command -v node >/dev/null && command -v npm >/dev/null || { echo "SKIP: node and npm are needed"; exit 0; }

wl_setup
AP=$(jq .apachePort "$ROOT/wendlor.json")
NP=$(jq .nginxPort "$ROOT/wendlor.json")
MP=$(jq .mysqlPort "$ROOT/wendlor.json")
H=$ROOT/htdocs
WORKER_UID=$(id -u www-data)
SECRET=wl-secret-$RANDOM$RANDOM

# PHP shows everything it can read of its environment.
mkdir -p "$H/probe" "$H/devapp"
echo '<?php echo json_encode([getenv(), $_SERVER, $_ENV]);' > "$H/probe/index.php"
# The worker's project: its dev server answers with its own environment.
echo '{"name": "devapp", "version": "1.0.0", "scripts": {"dev": "node server.js"}}' > "$H/devapp/package.json"
cat > "$H/devapp/server.js" <<'JS'
require('http').createServer((q, r) => r.end(JSON.stringify(process.env)))
  .listen(+process.env.PORT, process.env.HOST);
JS
chown -R www-data:www-data "$H/devapp"

# The panel starts as the session leader of a new pseudo-terminal, which is
# its controlling terminal and its three standard streams, as from a login
# shell. The stand-in terminal copies what the panel prints to its own output
# and ends once the panel has; it writes the panel's PID and the terminal's
# name first.
cat > "$T/pty_run.py" <<'PY'
import fcntl, os, select, sys, termios
info, program = sys.argv[1], sys.argv[2]
master, slave = os.openpty()
pid = os.fork()
if pid == 0:
    os.close(master)
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    os.close(slave)
    os.execv(program, [program])
name = os.ttyname(slave)
os.close(slave)
with open(info + ".tmp", "w") as f:
    f.write("%d %s\n" % (pid, name))
os.rename(info + ".tmp", info)
while True:
    ended = os.waitpid(pid, os.WNOHANG)[0] == pid
    while select.select([master], [], [], 0 if ended else 0.2)[0]:
        try:
            data = os.read(master, 65536)
        except OSError:
            data = b""
        if not data:
            break
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
    if ended:
        break
PY
cat > "$T/on-terminal" <<SH
#!/bin/sh
exec env WL_SECRET_PROBE=$SECRET LC_WENDLOR_SECRET=$SECRET /usr/bin/python3 "$T/pty_run.py" "$T/pty.info" "$WENDLOR_BIN"
SH
chmod 755 "$T/on-terminal"
BIN=$WENDLOR_BIN
WENDLOR_BIN=$T/on-terminal
wl_start
WENDLOR_BIN=$BIN
TERMINAL_PID=$PANEL_PID
trap 'wl_kill -9 $TERMINAL_PID; wl_cleanup' EXIT
wl_wait_for "[ -s '$T/pty.info' ]" || { fail "the stand-in terminal names the panel"; exit 1; }
read -r PANEL_PID PTS < "$T/pty.info"
# The terminal's device number as stat's field 7 gives it.
TTY_NR=$(/usr/bin/python3 -c 'import os, sys; print(os.stat(sys.argv[1]).st_rdev)' "$PTS")

# The dev server first: the web servers then start with its site as it stays.
wl_call POST /api/sites '{"Action": "dev-start", "Name": "devapp"}'
expect_eq "the dev server starts" "$BODY" '{"ok":true}'
WAIT_SECS=120 wl_wait_log "devapp is running: " || fail "devapp's dev server runs: $(tail -3 "$ROOT/logs/panel.log")"
DEV_PORT=$(wl_api GET /api/sites | jq -r '.[] | select(.name == "devapp") | .dev.port')
start() {  # start ID "LOG TEXT" SECONDS
  wl_api POST "/api/module/$1/start" '{}' >/dev/null
  WAIT_SECS=$3 wl_wait_log "$2" || fail "$1 starts"
}
start apache "Apache is running" 60
start nginx "Nginx is running" 60
start mysql "MySQL is running on 127.0.0.1:$MP" "$WL_MYSQL_START_SECS"
start redis "Redis is running" 30
page() { curl -s --max-time 20 -H "Host: probe.localhost" "http://127.0.0.1:$1/"; }

# The processes of this root folder but the panel: those whose command line
# or working folder names it (Apache leaves the panel's tree as it detaches,
# and Nginx's workers rename themselves), with their owner's user id.
ours() {
  /usr/bin/python3 - "$ROOT" "$PANEL_PID" <<'PY'
import os, sys
root, panel = sys.argv[1], sys.argv[2]
for p in os.listdir("/proc"):
    if not p.isdigit() or p == panel:
        continue
    try:
        words = open("/proc/%s/cmdline" % p, "rb").read().decode(errors="replace")
        cwd = os.readlink("/proc/%s/cwd" % p)
        if root in words or cwd == root or cwd.startswith(root + "/"):
            print(p, os.stat("/proc/" + p).st_uid)
    except OSError:
        pass
PY
}
# Every process on the machine but the panel and the stand-in terminal that
# has the terminal as its controlling terminal (field 7 of stat) or open.
terminal_holders() {
  /usr/bin/python3 - "$TTY_NR" "$PTS" "$PANEL_PID" "$TERMINAL_PID" <<'PY'
import os, sys
tty_nr, pts, skip = sys.argv[1], sys.argv[2], set(sys.argv[3:])
for p in os.listdir("/proc"):
    if not p.isdigit() or p in skip:
        continue
    try:
        stat = open("/proc/%s/stat" % p).read()
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        if stat[stat.rindex(")") + 2:].split()[4] == tty_nr:
            print(p, comm, "controlling terminal")
        for fd in os.listdir("/proc/%s/fd" % p):
            if os.readlink("/proc/%s/fd/%s" % (p, fd)) == pts:
                print(p, comm, "descriptor", fd)
    except (OSError, ValueError, IndexError):
        pass
PY
}

# ---- The terminal stays the panel's ----
PANEL_TTY=$(awk '{ sub(/.*\) /, ""); print $5 }' "/proc/$PANEL_PID/stat")
expect_eq "the panel itself runs on the terminal" "$PANEL_TTY" "$TTY_NR"
OURS=$(ours)
# Each kind of process the panel starts as the worker is there to be looked at.
WORKERS=$(while read -r pid uid; do
  [ "$uid" = "$WORKER_UID" ] && cat "/proc/$pid/comm" 2>/dev/null
done <<<"$OURS" | sort -u | tr '\n' ' ')
for comm in apache2 nginx php-cgi mariadbd redis-server node; do
  expect_contains "the worker's processes" "$WORKERS" "$comm"
done
expect_eq "no other process has the panel's terminal" "$(terminal_holders)" ""

# ---- Root's environment stays root's ----
# Every process of the worker's, and the masters of Apache and Nginx, which
# stay root and hand their environment to their workers.
probed=0 holders=
while read -r pid uid; do
  if [ "$uid" != "$WORKER_UID" ]; then
    tr '\0' ' ' 2>/dev/null < "/proc/$pid/cmdline" | grep -qE "$ROOT/config/(httpd|nginx)\.conf" || continue
  fi
  env=$(tr '\0' '\n' 2>/dev/null < "/proc/$pid/environ") || continue
  probed=$((probed + 1))
  grep -qF "$SECRET" <<<"$env" && holders+="$pid $(cat "/proc/$pid/comm" 2>/dev/null); "
done <<<"$OURS"
expect_true "the worker's processes and the masters were looked at ($probed)" "[ $probed -ge 8 ]"
expect_eq "processes whose environment holds root's variable" "$holders" ""
for port in "$AP" "$NP"; do
  WAIT_SECS=60 wl_wait_for "page $port > '$T/answer' && grep -q SCRIPT_FILENAME '$T/answer'" ||
    fail "PHP answers on port $port: $(cat "$T/answer")"
  expect_eq "PHP on port $port reads root's variable" "$(grep -c "$SECRET" "$T/answer")" 0
done
DEV_ENV=$(curl -s --max-time 10 "http://127.0.0.1:$DEV_PORT/")
expect_eq "the dev server's environment holds root's variable" "$(grep -c "$SECRET" <<<"$DEV_ENV")" 0
expect_eq "the dev server has the worker's home and its port" "$(jq -r '"\(.HOME) \(.PORT)"' <<<"$DEV_ENV")" \
  "$ROOT/tmp/home $DEV_PORT"

wl_quit
wait "$TERMINAL_PID" 2>/dev/null
