#!/usr/bin/env bash
# The sendmail mode, run by PHP's mail() and by hand: exact bytes stored, input
# that pauses, the failures it reports, and the running panel's announcement
# of what it files.
source "$(dirname "$0")/../lib.sh"

wl_setup  # the catcher is off: the watcher still announces what sendmail files
wl_start

php -d "sendmail_path='$WENDLOR_BIN' --sendmail --root '$ROOT'" -r \
  'exit(mail("dev@example.test", "Hello from PHP", "Line one\nLine two", "From: app@example.test") ? 0 : 1);'
expect_eq "PHP's mail() succeeds" "$?" "0"
expect_eq "one message filed" "$(ls "$ROOT"/mail/*.eml | wc -l)" "1"
msg=$(cat "$ROOT"/mail/*.eml)
expect_contains "recipient" "$msg" "To: dev@example.test"
expect_contains "subject" "$msg" "Subject: Hello from PHP"
expect_contains "body" "$msg" $'Line one\nLine two'
expect_not_contains "no envelope lines" "$msg" "X-Wendlor-Envelope"
expect_true "the panel announces it" \
  "WAIT_SECS=10 wl_wait_for \"grep -qF 'Caught an email to dev@example.test: \\\"Hello from PHP\\\"' '$ROOT/logs/panel.log'\""

# A subject of any length gives an entry of bounded length, cut and marked, in
# panel.log and in the state answer alike (each "<" is six bytes in JSON).
{ printf 'To: long@example.test\r\nSubject: '; head -c 250000 /dev/zero | tr '\0' '<'; printf '\r\n\r\nbody\r\n'; } |
  "$WENDLOR_BIN" --sendmail --root "$ROOT"
expect_true "the long subject is announced" \
  "WAIT_SECS=10 wl_wait_for \"grep -qF 'Caught an email to long@example.test: ' '$ROOT/logs/panel.log'\""
line=$(grep -aF 'Caught an email to long@example.test: ' "$ROOT/logs/panel.log")
msg=${line#*\] info    }
expect_eq "its message is cut to 1000 bytes" "$(printf '%s' "$msg" | wc -c)" $((1000 + 3))
expect_eq "and marked as cut" "$(printf '%s' "$msg" | tail -c 4)" "<…"
state=$(wl_api GET '/api/state?since=0')
expect_eq "the state answer carries the same entry" \
  "$(jq -r '.logs[] | select(.msg | startswith("Caught an email to long@")) | .msg' <<<"$state")" "$msg"
expect_true "and stays small" "[ ${#state} -lt 100000 ]"
wl_quit

# Exactly the input, whatever else the command line says; the last --root wins.
printf 'Subject: exact\r\n\r\nbody\nbare\n\n  \n' > "$T/in"
"$WENDLOR_BIN" -t -i --sendmail --root "$T/first" -f x@y --root "$T/other" < "$T/in" > "$T/out" 2>&1
expect_eq "exit status" "$?" "0"
expect_eq "nothing printed" "$(cat "$T/out")" ""
expect_true "stored byte for byte" "cmp '$T/in' $T/other/mail/*.eml"
expect_true "no other root used" "[ ! -e '$T/first' ]"
# The folder it made and the message: under root shared with the web server's
# worker group (PHP runs as that account there), else the running account's alone.
if [ "$(id -u)" = 0 ]; then
  expect_eq "the folder it made" "$(stat -c '%a %U:%G' "$T/other/mail")" "2770 root:www-data"
  expect_eq "the message's mode" "$(stat -c '%a %U:%G' "$T"/other/mail/*.eml)" "660 root:www-data"
else
  expect_eq "the folder it made" "$(stat -c %a "$T/other/mail")" "700"
  expect_eq "the message's mode" "$(stat -c %a "$T"/other/mail/*.eml)" "600"
fi

# Input that pauses: a non-blocking pipe that stays empty for half a second
# after the first 1000 bytes of a 300 KB message.
{ printf 'Subject: slow\r\n\r\n'; head -c 300000 /dev/zero | tr '\0' 's'; } > "$T/slow"
/usr/bin/python3 - "$T/slow" "$WENDLOR_BIN" --sendmail --root "$T/paused" <<'PY'
import fcntl, os, subprocess, sys, time
message = open(sys.argv[1], "rb").read()
r, w = os.pipe()
fcntl.fcntl(r, fcntl.F_SETFL, fcntl.fcntl(r, fcntl.F_GETFL) | os.O_NONBLOCK)
sendmail = subprocess.Popen(sys.argv[2:], stdin=r)
os.close(r)
os.write(w, message[:1000])
time.sleep(0.5)
with os.fdopen(w, "wb") as rest:
    rest.write(message[1000:])
sys.exit(sendmail.wait())
PY
expect_eq "input that pauses succeeds" "$?" "0"
expect_true "and is stored whole" "cmp '$T/slow' $T/paused/mail/*.eml"

# Input that holds nothing, or fails, even after part of a message, stores
# nothing and says why. Each feeder runs the command it is given on its input.
blank_input() { printf ' \r\n\t\n\n' | "$@"; }
directory_input() { "$@" < "$T"; }
reset_input() {  # a connection its sender resets after part of a message
  /usr/bin/python3 - "$@" <<'PY'
import socket, struct, subprocess, sys
server = socket.create_server(("127.0.0.1", 0))
sender = socket.create_connection(server.getsockname())
conn, _ = server.accept()
sender.sendall(b"Subject: cut\r\n\r\nthe first part")
sender.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
sender.close()
sys.exit(subprocess.run(sys.argv[1:], stdin=conn).returncode)
PY
}
for c in "blank_input:the message is empty" \
  "directory_input:couldn't read the message: Is a directory" \
  "reset_input:couldn't read the message: Connection reset by peer"; do
  feed=${c%%:*}
  $feed "$WENDLOR_BIN" --sendmail --root "$T/$feed" > "$T/out" 2> "$T/err"
  expect_eq "$feed fails" "$?" "1"
  expect_eq "$feed says why" "$(cat "$T/out" "$T/err")" "wendlor sendmail: ${c#*:}; nothing was stored"
  expect_true "$feed stores nothing" "[ -z \"\$(ls -A '$T/$feed/mail' 2>/dev/null)\" ]"
done

touch "$T/file"
echo "Subject: x" | "$WENDLOR_BIN" --sendmail --root "$T/file/r" 2> "$T/err"
expect_eq "an unusable root fails" "$?" "1"
expect_true "with the system's reason" "grep -qE '^wendlor sendmail: .*not a directory$' '$T/err'"

# A message of exactly 25 MiB is stored whole. One byte more, or input that
# never ends, is refused and nothing is stored: a cut message filed as caught
# would tell its sender it went whole.
{ printf 'Subject: big\r\n\r\n'; head -c $((26214400 - 16)) /dev/zero | tr '\0' 'a'; } > "$T/cap"
"$WENDLOR_BIN" --sendmail --root "$T/exact" < "$T/cap"
expect_eq "a message of the cap succeeds" "$?" "0"
expect_true "and is stored whole" "cmp '$T/cap' $T/exact/mail/*.eml"
TOO_BIG="wendlor sendmail: the message exceeds the maximum size of 26214400 bytes; nothing was stored"
{ cat "$T/cap"; printf a; } | "$WENDLOR_BIN" --sendmail --root "$T/big" 2> "$T/err"
expect_eq "one byte more fails" "$?" "1"
expect_eq "and says why" "$(cat "$T/err")" "$TOO_BIG"
expect_true "storing nothing" "[ -z \"\$(ls -A '$T/big/mail' 2>/dev/null)\" ]"
yes | timeout 60 "$WENDLOR_BIN" --sendmail --root "$T/endless" 2> "$T/err"
expect_eq "endless input ends, failing" "$?" "1"
expect_eq "with the same line" "$(cat "$T/err")" "$TOO_BIG"
expect_true "and stores nothing either" "[ -z \"\$(ls -A '$T/endless/mail' 2>/dev/null)\" ]"
