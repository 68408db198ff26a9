#!/usr/bin/env bash
# The catcher's bounds against a running panel: endless command lines, many
# large messages at once, a browser's POST, an oversized message and large
# ones within the size, with the panel's memory read from /proc.
source "$(dirname "$0")/../lib.sh"

wl_setup '"mailCatcher": true'
PORT=$(jq .smtpPort "$ROOT/wendlor.json")
wl_start
wl_wait_for "wl_api GET /api/state | jq -e .mail.on"

rss_mb() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$PANEL_PID/status"; }
mail_count() { find "$ROOT/mail" -maxdepth 1 -type f 2>/dev/null | wc -l; }

# 30 connections each sending a 27 MB line without a line feed.
out=$(/usr/bin/python3 - "$PORT" <<'PY'
import socket, sys, threading
port = int(sys.argv[1])
replies = []
def flood():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(30)
    s.recv(100)
    chunk = b"a" * 65536
    try:
        for _ in range(27 * 16):
            s.sendall(chunk)
    except OSError:
        pass
    try:
        replies.append(s.recv(100).decode().strip())
    except OSError:
        replies.append("reset")
ts = [threading.Thread(target=flood) for _ in range(30)]
[t.start() for t in ts]
[t.join() for t in ts]
# The close may reset the connection before the client reads the reply.
print(len(replies), all(r in ("500 Line too long", "reset") for r in replies))
PY
)
expect_eq "long command lines answered 500 and closed" "$out" "30 True"
rss=$(rss_mb)
expect_true "memory after long lines ${rss} MB" "[ $rss -lt 100 ]"

# 100 sessions at once, each sending a 20 MB message. The catcher serves 64 at
# a time; a client turned away with 421 tries again until it is let in (for
# five minutes at most), however long the 64 take on this machine.
out=$(/usr/bin/python3 - "$PORT" "$PANEL_PID" <<'PY'
import smtplib, sys, threading, time
port, pid = int(sys.argv[1]), sys.argv[2]
body = ("To: x@example.test\r\nSubject: big\r\n\r\n" + ("z" * 998 + "\r\n") * 20000).encode()
peak = [0]
done = []
def rss():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) // 1024
def watch():
    while len(done) < 100:
        peak[0] = max(peak[0], rss())
        time.sleep(0.05)
def send():
    give_up = time.monotonic() + 300
    while time.monotonic() < give_up:
        try:
            s = smtplib.SMTP("127.0.0.1", port, timeout=60)
        except smtplib.SMTPConnectError:
            time.sleep(0.05)
            continue
        s.sendmail("a@example.test", ["b@example.test"], body)
        s.quit()
        break
    done.append(1)
w = threading.Thread(target=watch)
w.start()
ts = [threading.Thread(target=send) for _ in range(100)]
[t.start() for t in ts]
[t.join() for t in ts]
w.join()
print(peak[0])
PY
)
expect_true "peak memory with 100 large messages ${out} MB" "[ -n '$out' ] && [ $out -lt 150 ]"
expect_eq "all 100 filed" "$(mail_count)" "100"
expect_eq "filed whole" "$(find "$ROOT/mail" -name '*.eml' -size 20000116c | wc -l)" "100"
rm -f "$ROOT"/mail/*.eml

# A web page's fetch(..., {method: 'POST', mode: 'no-cors'}) to the catcher's port.
printf 'MAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\nSubject: from a page\r\n\r\nx\r\n.\r\nQUIT\r\n' > "$T/post.txt"
curl -s -m 5 -X POST -H 'Content-Type: text/plain' --data-binary @"$T/post.txt" "http://127.0.0.1:$PORT/" >/dev/null 2>&1
sleep 0.5
expect_eq "nothing filed from an HTTP POST" "$(mail_count)" "0"

# One byte over the size limit: 552 and nothing filed; the limit itself fits.
out=$(/usr/bin/python3 - "$PORT" <<'PY'
import smtplib, sys
port = int(sys.argv[1])
head = b"Subject: s\r\n\r\n"
for extra in (1, 0):
    data = head + b"y" * (26214400 - len(head) - 2 + extra) + b"\r\n"
    s = smtplib.SMTP("127.0.0.1", port, timeout=60)
    s.mail("a@x")
    s.rcpt("b@x")
    print(s.data(data)[0])
    s.quit()
PY
)
expect_eq "replies to 25 MiB + 1 and 25 MiB" "$(echo $out)" "552 250"
expect_eq "only the message within the limit filed" "$(mail_count)" "1"

# A message is measured as SIZE measures it, without the dots added in front
# of lines that begin with one, and on its own: two 14 MiB messages in one
# session, and 20 MiB of lines holding a dot (27 MiB as sent), are caught whole.
rm -f "$ROOT"/mail/*.eml
out=$(/usr/bin/python3 - "$PORT" "$ROOT/mail" <<'PY'
import os, smtplib, sys
port, folder = int(sys.argv[1]), sys.argv[2]
def message(subject, line, size):
    head = b"Subject: " + subject + b"\r\n\r\n"
    return head + line * ((size - len(head)) // len(line))
sessions = [[message(b"big", b"z" * 998 + b"\r\n", 14 << 20)] * 2, [message(b"dots", b".\r\n", 20 << 20)]]
replies, sent = [], []
for messages in sessions:
    s = smtplib.SMTP("127.0.0.1", port, timeout=120)
    for m in messages:
        s.mail("a@x")
        s.rcpt("b@x")
        replies.append(s.data(m)[0])
        sent.append(b"X-Wendlor-Envelope-From: a@x\r\nX-Wendlor-Envelope-To: b@x\r\n" + m)
    s.quit()
stored = [open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder) if n.endswith(".eml")]
print(*replies, sorted(stored) == sorted(sent))
PY
)
expect_eq "each answered 250 and stored whole" "$out" "250 250 250 True"

expect_true "alive" "kill -0 $PANEL_PID"
wl_quit
