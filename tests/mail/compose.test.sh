#!/usr/bin/env bash
# Compose through the mail endpoint: test mail into the real catcher, and real
# mail through a stand-in outgoing server on 127.0.0.1 (plain, STARTTLS and
# TLS from the first byte) whose certificate comes from a test CA.
source "$(dirname "$0")/../lib.sh"
wl_setup
FIX=$(dirname "$0")/relay_fixture.py
sed -i 's/"mailCatcher": false,/"mailCatcher": true,/' "$ROOT/wendlor.json"

# A test CA and a certificate for "localhost" only.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$T/ca.key" -out "$T/ca.pem" -days 2 -subj /CN=WendlorTestCA 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$T/srv.key" -out "$T/srv.csr" -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' > "$T/ext"
openssl x509 -req -in "$T/srv.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -out "$T/srv.pem" -days 2 \
  -extfile "$T/ext" 2>/dev/null
export SSL_CERT_FILE=$T/ca.pem
wl_start

FIX_PIDS=()
# fixture NAME MODE [options]: starts one; sets PORT and TX (its transcript).
fixture() {
  local name=$1 mode=$2
  shift 2
  TX=$T/$name.tx
  /usr/bin/python3 "$FIX" "$mode" "$T/$name.port" "$TX" "$T/srv.pem" "$T/srv.key" "$@" &
  FIX_PIDS+=($!)
  wl_wait_for "[ -s '$T/$name.port' ]" || fail "fixture $name did not start"
  PORT=$(cat "$T/$name.port")
}
# settings JSON-MEMBERS: saves the current settings with these members changed.
settings() {
  wl_call POST /api/settings "$(wl_api GET /api/state | jq -c ".settings + {$1}")"
  expect_eq "settings saved" "$BODY|$STATUS" '{"ok":true}|200'
}
relay() {  # relay HOST PORT SECURITY USER
  settings "\"relayHost\":\"$1\",\"relayPort\":$2,\"relaySecurity\":\"$3\",\"relayUser\":\"$4\",
    \"relayPassword\":\"s3cret\",\"relayFrom\":\"Me <me@example.com>\""
}
send_real() {  # send_real [extra compose members]
  wl_call POST /api/mail "{\"Action\":\"compose\",\"Compose\":{\"Real\":true,\"To\":\"you@example.org\",
    \"Bcc\":\"hidden@example.org\",\"Subject\":\"Quarterly \\\"numbers\\\"\",\"Body\":\"Hello\"${1:-}}}"
}
trap 'wl_kill "${FIX_PIDS[@]}"; wl_cleanup' EXIT

# A test message reaches the catcher and the list.
wl_wait_for "wl_api GET /api/state | jq -e '.mail.on'" || fail "catcher not on"
wl_call POST /api/mail '{"Action":"compose","Compose":{"To":"dev@example.org","Subject":"Catcher test","Body":"Hi"}}'
expect_eq "test message" "$BODY|$STATUS" '{"ok":true}|200'
list=$(wl_api GET /api/mail)
expect_eq "listed" "$(jq -r '.[0] | .subject + "|" + .from' <<<"$list")" 'Catcher test|"Wendlor Panel" <panel@wendlor.localhost>'

# A test message the catcher would cut off is refused; one just under its
# limit arrives whole.
big() {  # big BYTES: a compose body with one attachment of that many bytes
  /usr/bin/python3 -c 'import base64, json, sys
print(json.dumps({"Action": "compose", "Compose": {"To": "dev@example.org", "Subject": "Big",
  "Files": [{"Name": "big.bin", "Data": base64.b64encode(b"z" * int(sys.argv[1])).decode()}]}}))' "$1" > "$T/big.json"
  curl -s -X POST -H "X-WL-Token: $TOKEN" --data-binary @"$T/big.json" "http://$ADDR/api/mail"
}
expect_contains "too big for the catcher" "$(big 20000000)" '"the email is too big for the mail catcher'
expect_eq "big but whole" "$(big 19000000)" '{"ok":true}'
wl_wait_for "[ \"\$(wl_api GET /api/mail | jq -r '.[0].subject')\" = Big ]" || fail "big message not listed"
expect_eq "attachment whole" "$(wl_api GET "/api/mail/$(wl_api GET /api/mail | jq -r '.[0].id')" | jq '.files[0].size')" 19000000

# STARTTLS with a sign-in: the whole dialogue, and a copy filed.
fixture tls starttls
relay localhost "$PORT" starttls me@example.com
wl_mark_log
send_real
expect_eq "sent over STARTTLS" "$BODY|$STATUS" '{"ok":true}|200'
expect_eq "dialogue" "$(sed 's/^AUTH PLAIN .*/AUTH PLAIN …/' "$TX" | tr '\n' '|')" \
  'EHLO localhost|STARTTLS|EHLO localhost|AUTH PLAIN …|MAIL FROM:<me@example.com> BODY=8BITMIME|RCPT TO:<you@example.org>|RCPT TO:<hidden@example.org>|DATA|QUIT|'
expect_eq "credentials" "$(grep '^AUTH PLAIN' "$TX" | cut -d' ' -f3 | base64 -d | tr '\0' '|')" '|me@example.com|s3cret'
msg=$(cat "$TX.1")
expect_contains "From" "$msg" $'From: "Me" <me@example.com>\r\nTo: <you@example.org>\r\nSubject: Quarterly "numbers"\r\n'
expect_not_contains "no Bcc header" "$msg" "hidden"
expect_contains "sent line" "$(wl_new_log)" \
  '[panel] ok      Email "Quarterly "numbers"" sent to you@example.org, hidden@example.org through localhost.'
copy=$(grep -l "X-Wendlor-Sent" "$ROOT"/mail/*.eml | head -1)
expect_eq "copy filed" "$(head -2 "$copy" | tr -d '\r' | tr '\n' '|')" \
  'X-Wendlor-Sent: delivered through localhost|X-Wendlor-Envelope-To: you@example.org, hidden@example.org|'
# The relay's copy ends with the line break that came before the final dot.
{ tail -c +$(($(head -2 "$copy" | wc -c) + 1)) "$copy"; printf '\r\n'; } > "$T/copy.tail"
expect_true "copy holds the message as sent" "cmp '$T/copy.tail' '$TX.1'"

# TLS from the first byte.
fixture ssl ssl
relay localhost "$PORT" ssl me@example.com
send_real
expect_eq "sent over TLS" "$BODY|$STATUS" '{"ok":true}|200'
expect_eq "TLS dialogue starts with EHLO" "$(head -1 "$TX")" "EHLO localhost"

# Failures, each with its text, nothing filed.
before=$(ls "$ROOT"/mail/*.eml | wc -l)
fixture notls starttls no-starttls
relay localhost "$PORT" starttls me@example.com
send_real
expect_eq "no STARTTLS offered" "$BODY" "{\"error\":\"localhost:$PORT doesn't offer STARTTLS: choose SSL (port 465) or None in Settings\"}"
expect_eq "no sign-in without TLS" "$(grep -c AUTH "$TX")" 0

relay 127.0.0.1 "$(cat "$T/tls.port")" starttls me@example.com
send_real
expect_contains "certificate for another name" "$BODY" "secure connection to 127.0.0.1:$(cat "$T/tls.port") failed: certificate verify failed"

fixture deny starttls auth-fail reject-rcpt=hidden@example.org
relay localhost "$PORT" starttls me@example.com
send_real
expect_contains "535 gets the app-password hint" "$BODY" \
  'sign-in to localhost failed: 535 5.7.8 Username and Password not accepted — Gmail and most big providers want an app password'
relay localhost "$PORT" starttls ""
send_real
expect_eq "recipient refused" "$BODY" '{"error":"localhost refused hidden@example.org: 550 5.1.1 no such user"}'

settings '"relayHost":"localhost","relayPort":1,"relaySecurity":"ssl","relayUser":""'
send_real
expect_contains "nothing listens" "$BODY" '"couldn'"'"'t connect to localhost:1: '

# Security None: a password goes only to a relay on this computer.
fixture plain plain
relay localhost "$PORT" none me@example.com
send_real
expect_eq "plain to this computer" "$BODY|$STATUS" '{"ok":true}|200'
relay mail.invalid "$PORT" none me@example.com
send_real
expect_contains "no password in the clear" "$BODY" "the password for mail.invalid would travel unencrypted"
expect_eq "failures filed nothing" "$(ls "$ROOT"/mail/*.eml | wc -l)" "$((before + 1))"

# Refusals made before anything is sent.
settings '"relayHost":""'
send_real
expect_contains "no relay set" "$BODY" '"set up Outgoing mail in Settings first ('
wl_call POST /api/mail '{"Action":"compose","Compose":{"To":"bob","Subject":"x"}}'
expect_eq "bad address" "$BODY|$STATUS" '{"error":"\"bob\" isn'"'"'t an email address"}|400'
wl_call POST /api/mail '{"Action":"compose","Compose":{"From":"a@x, b@x","To":"c@x"}}'
expect_eq "two senders" "$BODY" '{"error":"put one address in From"}'
