#!/usr/bin/env bash
# Every account can read every process's arguments, so what the panel hands
# to a browser or to the desktop opener leads nowhere near the run token: the
# location of a page file in the root folder that only the panel's account
# can read, which forwards to the page. Another account (wendlortest) watches
# every argument and environment it can read while the panel opens its page,
# a second start opens it again and the PostgreSQL manager is opened; then it
# follows everything it saw and must never reach the token or a working page.
source "$(dirname "$0")/../lib.sh"
wl_setup

PY=/usr/bin/python3
BIN=$T/bin
REC=$T/recorded
SEEN=$T/seen
FOLLOWED=$T/followed
mkdir -p "$BIN"
touch "$REC" "$SEEN" "$FOLLOWED"
chown wendlortest "$SEEN" "$FOLLOWED"
as_other() { setpriv --reuid=wendlortest --regid=wendlortest --init-groups "$@"; }

# Stand-in browsers and xdg-open record their arguments and environment, and
# stay until the watch is over, so the watcher can't miss them.
for prog in google-chrome google-chrome-stable microsoft-edge microsoft-edge-stable brave-browser chromium \
  chromium-browser vivaldi vivaldi-stable xdg-open; do
  cat > "$BIN/$prog" <<SH
#!/bin/sh
{
  for a in "\$0" "\$@"; do printf 'arg %s\n' "\$a"; done
  env | sed 's/^/env /'
  echo end
} >> "$REC"
n=0
while [ ! -e "$T/released" ] && [ \$n -lt 600 ]; do sleep 0.1; n=\$((n + 1)); done
SH
done
chmod 755 "$BIN"/*
export PATH="$BIN:$PATH"

# The watcher: every argument and environment entry of every process it can
# read, each new one on a line of its own, every few milliseconds until the
# watch is over.
cat > "$T/watch.py" <<'PY'
import os, sys, time
seen, out, done = set(), open(sys.argv[1], 'a'), sys.argv[2]
while not os.path.exists(done):
    time.sleep(0.005)
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        for part in ('cmdline', 'environ'):
            try:
                with open('/proc/%s/%s' % (pid, part), 'rb') as f:
                    items = f.read().split(b'\0')
            except OSError:
                continue
            for item in items:
                if item and item not in seen:
                    seen.add(item)
                    out.write(item.decode('utf-8', 'replace').replace('\n', ' ') + '\n')
                    out.flush()
PY
# The follower: opens every file and panel address the watcher saw, and tries
# every t it found in an address on the panel's API.
cat > "$T/follow.py" <<'PY'
import re, sys, urllib.error, urllib.parse, urllib.request
seen, out, under, addr = sys.argv[1], open(sys.argv[2], 'w'), sys.argv[3], sys.argv[4]
def get(url, headers={}):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=10) as r:
            return r.status, r.read().decode('utf-8', 'replace')
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode('utf-8', 'replace')
for line in open(seen, encoding='utf-8'):
    for m in re.finditer(r'file://(\S+)|(?:^|=)(/\S+)', line):
        path = urllib.parse.unquote(m.group(1)) if m.group(1) else m.group(2)
        if not path.startswith(under + '/'):
            continue
        try:
            out.write('file %s read: %s\n' % (path, open(path, encoding='utf-8', errors='replace').read()))
        except PermissionError:
            out.write('file %s denied\n' % path)
        except OSError as e:
            out.write('file %s %s\n' % (path, e.strerror))
    for url in re.findall(r'https?://' + re.escape(addr) + r'[^\s"\']*', line):
        status, body = get(url)
        out.write('page %s %d: %s\n' % (url, status, body))
        for t in urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).get('t', []):
            status, body = get('http://%s/api/state' % addr, {'X-WL-Token': t})
            out.write('api with %s %d\n' % (t, status))
PY
# The test's own calls keep the token out of their arguments too: it goes
# in a header file that only root can read.
HEADER=$T/token-header

launches() { grep -c '^end$' "$REC"; }
# Waits for launch number N and prints the target it was given.
launched_target() {
  wl_wait_for "[ \$(launches) -ge $1 ]" || { fail "launch $1 never came"; return; }
  awk -v n="$1" '/^end$/ {k++; next} k == n - 1 && /^arg / {print substr($0, 5)}' "$REC" |
    sed -n 's/^--app=//p; /^file:/p' | head -1
}
saw() { grep -qF -- "$1" "$SEEN"; }

as_other "$PY" "$T/watch.py" "$SEEN" "$T/watched" &
WATCHER=$!
wl_wait_for "saw '$T/watch.py'" || fail "the watcher never started"

# The first window.
unset WENDLOR_NO_WINDOW
wl_start
(umask 077 && printf 'X-WL-Token: %s\n' "$TOKEN" > "$HEADER")
first=$(launched_target 1)
# A second start opens the running panel's page again.
"$WENDLOR_BIN" > "$T/second.out" 2>&1
expect_eq "second start status" "$?" 0
second=$(launched_target 2)
# The PostgreSQL manager, while a process naming its data folder stands in for PostgreSQL.
perl -e 'sleep 300' "$ROOT/data/postgres" > /dev/null 2>&1 &
PG=$!
opened=$(curl -s -w '%{http_code}' -X POST -H @"$HEADER" -H 'Content-Type: application/json' \
  --data-binary '{"What":"admin:postgres"}' "http://$ADDR/api/open")
expect_eq "open the manager" "$opened" '{"ok":true}
200'
manager=$(launched_target 3)
for target in "$first" "$second" "$manager"; do
  WAIT_SECS=20 wl_wait_for "saw '$target'" || fail "the watcher never saw $target"
done
touch "$T/watched" "$T/released"
wait "$WATCHER"
kill "$PG"

# What each was handed: the page files, by plain paths without hidden names.
panel_file=$ROOT/open-panel.html
pg_file=$ROOT/open-postgres-manager.html
expect_eq "first window's target" "$first" "file://$panel_file"
expect_eq "second start's target" "$second" "file://$panel_file"
expect_eq "manager's target" "$manager" "file://$pg_file"
expect_eq "no hidden name in the targets" "$(grep -c '/\.' <<< "$first $manager")" 0
expect_not_contains "what the stand-ins were handed and their environments" "$(cat "$REC")" "$TOKEN"
for f in "$panel_file" "$pg_file"; do
  expect_eq "$(basename "$f") mode" "$(stat -c '%a %U' "$f")" "600 root"
done
expect_contains "the panel's file forwards to the page" "$(cat "$panel_file")" \
  "<meta http-equiv=\"refresh\" content=\"0; url=http://$ADDR/?t=$TOKEN\">"
expect_contains "the manager's file forwards to the manager" "$(cat "$pg_file")" \
  "<meta http-equiv=\"refresh\" content=\"0; url=http://$ADDR/pg/?t=$TOKEN\">"

# The other account saw the page files and the panel's processes, and
# learned nothing from them.
as_other "$PY" "$T/follow.py" "$SEEN" "$FOLLOWED" "$T" "$ADDR"
expect_eq "follower status" "$?" 0
expect_eq "what the other account saw that holds the token" "$(grep -F "$TOKEN" "$SEEN" | cut -c1-300)" ""
expect_eq "what the other account reached that holds the token" "$(grep -F "$TOKEN" "$FOLLOWED" | cut -c1-300)" ""
expect_true "the panel's page file is closed to it" "grep -qxF 'file $panel_file denied' '$FOLLOWED'"
expect_true "the manager's page file is closed to it" "grep -qxF 'file $pg_file denied' '$FOLLOWED'"
expect_eq "page files it could read" "$(grep -E "^file .*/open-[a-z-]+\.html read" "$FOLLOWED" | cut -c1-300)" ""
expect_eq "no token it found opens the API" "$(grep -c '^api with .* 200$' "$FOLLOWED")" 0

# The terminal of a foreground panel still shows the address with the token.
expect_contains "foreground address" "$(cat "$T/panel.out")" "Wendlor Panel UI: http://$ADDR/?t=$TOKEN"
wl_quit
expect_true "page files removed at exit" "[ ! -e '$panel_file' ] && [ ! -e '$pg_file' ]"
