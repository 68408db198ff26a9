#!/usr/bin/env bash
# Real SMTP clients (curl, Python's smtplib) against the catcher of a running
# panel: what lands in the mail folder and what the activity log announces.
source "$(dirname "$0")/../lib.sh"

wl_setup '"mailCatcher": true'
PORT=$(jq .smtpPort "$ROOT/wendlor.json")

has_log() { grep -qF -- "$1" "$ROOT/logs/panel.log"; }
newest_mail() { ls "$ROOT"/mail/*.eml | sort | tail -n 1; }

# Filed while no panel runs: stored, but never announced.
printf 'To: early@example.test\r\nSubject: before start\r\n\r\nx\r\n' | "$WENDLOR_BIN" --sendmail --root "$ROOT"
wl_start

printf 'From: Ann <ann@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: =?UTF-8?B?SGVsbG8gw6l0w6k=?=\r\n\r\nHi Bob\r\n' \
  > "$T/curl.eml"
curl -sS "smtp://127.0.0.1:$PORT" --mail-from ann@example.test \
  --mail-rcpt bob@example.test --mail-rcpt hidden@example.test --upload-file "$T/curl.eml"
expect_eq "curl sends to the catcher" "$?" "0"
{ printf 'X-Wendlor-Envelope-From: ann@example.test\r\nX-Wendlor-Envelope-To: bob@example.test, hidden@example.test\r\n'
  cat "$T/curl.eml"; } > "$T/want.eml"
expect_true "curl's message is stored with its envelope" "cmp '$T/want.eml' '$(newest_mail)'"
want='Caught an email to Bob <bob@example.test>: "Hello été"'
expect_true "the watcher announces curl's message" "WAIT_SECS=10 wl_wait_for 'has_log \"\$want\"'"

python3 - "$PORT" > "$T/py.out" 2>&1 <<'PY'
import smtplib, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=10)
s.ehlo("client.example")
print("size", s.esmtp_features.get("size"))
print("login", s.login("anyone", "anything")[0])
print("starttls", s.docmd("STARTTLS")[0])
s.sendmail("app@example.test", ["one@example.test"],
           "To: one@example.test\r\nSubject: first of two\r\n\r\n.leading dot\r\n")
s.sendmail("", ["two@example.test", "three@example.test"],
           'To: two@example.test\r\nSubject: second "quoted"\r\n\r\nbody\r\n')
s.quit()
print("done")
PY
expect_eq "smtplib conversation" "$(cat "$T/py.out")" $'size 26214400\nlogin 235\nstarttls 454\ndone'
second=$(newest_mail)
first=$(ls "$ROOT"/mail/*.eml | sort | tail -n 2 | head -n 1)
expect_eq "first smtplib message, dot-stuffing undone" "$(cat "$first")" \
  "$(printf 'X-Wendlor-Envelope-From: app@example.test\r\nX-Wendlor-Envelope-To: one@example.test\r\nTo: one@example.test\r\nSubject: first of two\r\n\r\n.leading dot\r')"
expect_eq "second smtplib message: empty sender, own recipients" "$(head -n 1 "$second")" \
  $'X-Wendlor-Envelope-To: two@example.test, three@example.test\r'
want2='Caught an email to two@example.test: "second \"quoted\""'
expect_true "the watcher announces the second message" "WAIT_SECS=10 wl_wait_for 'has_log \"\$want2\"'"
expect_true "and the first" "has_log 'Caught an email to one@example.test: \"first of two\"'"
expect_eq "a message from before the start is not announced" "$(grep -c 'before start' "$ROOT/logs/panel.log")" "0"
expect_eq "four messages stored" "$(ls "$ROOT"/mail/*.eml | wc -l)" "4"
wl_quit
