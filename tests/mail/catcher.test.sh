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

# Caught mail holds password-reset links: under root the folder is shared
# with the web server's worker group alone, whose PHP files messages through
# the sendmail mode, and the panel still lists and opens what the worker filed.
if [ "$(id -u)" = 0 ]; then
  bash "$(dirname "$0")/../../scripts/test-user.sh" >/dev/null
  as() { local who=$1; shift; setpriv --reuid="$who" --regid="$who" --init-groups -- "$@"; }
  # The worker may not reach the build folder: it runs a copy.
  mkdir -p "$T/bin"
  cp "$WENDLOR_BIN" "$T/bin/wendlor-panel"
  chmod 755 "$T/bin" "$T/bin/wendlor-panel"
  printf 'To: user@example.test\r\nSubject: reset from PHP\r\n\r\nsecret reset link\r\n' |
    as www-data "$T/bin/wendlor-panel" --sendmail --root "$ROOT"
  expect_eq "the worker files through the sendmail mode" "$?" "0"
  expect_eq "the mail folder" "$(stat -c '%a %U:%G' "$ROOT/mail")" "2770 root:www-data"
  expect_eq "each message: the panel's and the worker's" \
    "$(stat -c '%a %U:%G' "$ROOT"/mail/*.eml | sort | uniq -c | sed 's/^ *//')" \
    $'4 660 root:www-data\n1 660 www-data:www-data'
  expect_eq "another account reads no message" \
    "$(as wendlortest grep -rlF -e 'secret reset link' -e 'Hi Bob' "$ROOT" 2>/dev/null)" ""
  wl_start
  worker_id=$(wl_api GET /api/mail | jq -r '.[] | select(.subject == "reset from PHP") | .id')
  smtp_id=$(wl_api GET /api/mail | jq -r '.[] | select(.to == "Bob <bob@example.test>") | .id')
  expect_contains "the panel shows the worker's message" "$(wl_api GET "/api/mail/$worker_id" | jq -r .text)" \
    "secret reset link"
  expect_contains "and the caught one" "$(wl_api GET "/api/mail/$smtp_id" | jq -r .text)" "Hi Bob"
  expect_eq "the read state" "$(stat -c '%a %U:%G' "$ROOT/mail/.read.json")" "660 root:www-data"
  wl_quit

  # Under a normal user's panel every file is the user's alone. The folder an
  # earlier version made open to all is closed; its old message keeps its
  # mode, shut in by the folder.
  ROOT=$T/user
  mkdir -p "$ROOT/mail"
  cp "$T/r/wendlor.json" "$ROOT/"
  printf 'Subject: older\r\n\r\nold secret\r\n' > "$ROOT/mail/1600000000000000000-00000000.eml"
  chmod 755 "$ROOT/mail"
  chmod 644 "$ROOT/mail/1600000000000000000-00000000.eml"
  wl_start_as wendlortest
  printf 'To: user@example.test\r\nSubject: user PHP\r\n\r\nuser secret\r\n' |
    as wendlortest "$T/bin/wendlor-panel" --sendmail --root "$ROOT"
  expect_eq "the user's PHP files through the sendmail mode" "$?" "0"
  curl -sS "smtp://127.0.0.1:$PORT" --mail-from a@example.test --mail-rcpt b@example.test --upload-file "$T/curl.eml"
  expect_eq "curl sends to the user's catcher" "$?" "0"
  expect_eq "the user's mail folder" "$(stat -c '%a %U' "$ROOT/mail")" "700 wendlortest"
  expect_eq "the user's messages" "$(stat -c '%a %U' "$ROOT"/mail/*.eml | sort | uniq -c | sed 's/^ *//')" \
    $'2 600 wendlortest\n1 644 wendlortest'
  expect_eq "the panel lists them" "$(wl_api GET /api/mail | jq -r 'map(.subject) | sort | join(",")')" \
    "Hello été,older,user PHP"
  wl_api GET "/api/mail/1600000000000000000-00000000" >/dev/null  # opening it marks it read
  expect_eq "the user's read state" "$(stat -c '%a %U' "$ROOT/mail/.read.json")" "600 wendlortest"
  expect_eq "another account reads none" \
    "$(as www-data grep -rlF -e 'user secret' -e 'old secret' -e 'Hi Bob' "$ROOT" 2>/dev/null)" ""
  wl_quit
fi
