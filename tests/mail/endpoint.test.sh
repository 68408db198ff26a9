#!/usr/bin/env bash
# The mail route: the list, one message, and the actions other than compose.
source "$(dirname "$0")/../lib.sh"
wl_setup
M=$ROOT/mail
unmount_mail() { mountpoint -q "$M" && umount "$M"; return 0; }
trap 'unmount_mail; wl_cleanup' EXIT
wl_start

expect_eq "no folder: empty list" "$(wl_api GET /api/mail)" "[]"
mkdir -p "$M"
printf 'From: a@x\r\nTo: b@x\r\nSubject: With file\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b\r\nContent-Type: application/pdf; name="r.pdf"\r\n\r\nPDFDATA\r\n--b--\r\n' \
  > "$M/1700000000000000001-aaaaaaaa.eml"
printf 'Subject: second\r\n\r\nx' > "$M/1700000000000000002-bbbbbbbb.eml"
printf 'Subject: by hand\r\n\r\nx' > "$M/hand.made.eml"

expect_eq "list newest first" "$(wl_api GET /api/mail | jq -r 'map(.id) | join(" ")')" \
  "hand.made 1700000000000000002-bbbbbbbb 1700000000000000001-aaaaaaaa"
expect_eq "unread" "$(wl_api GET /api/state | jq .mailUnread)" 3

for q in "" "?files=0" "?files=true"; do
  got=$(wl_api GET "/api/mail/1700000000000000001-aaaaaaaa$q" | jq -c '.files')
  expect_eq "no data with '$q'" "$got" '[{"name":"r.pdf","type":"application/pdf","size":7}]'
done
expect_eq "data with files=1" "$(wl_api GET '/api/mail/1700000000000000001-aaaaaaaa/extra?files=1' | jq -r '.files[0].data' | base64 -d)" PDFDATA
expect_eq "opened is read" "$(wl_api GET /api/state | jq .mailUnread)" 2

while IFS='|' read -r method path body want; do
  wl_call "$method" "$path" "$body"
  expect_eq "$method $path $body" "$BODY|$STATUS" "$want"
done <<'CASES'
GET|/api/mail/hand.made||{"error":"invalid message id"}|400
GET|/api/mail/1700000000000000009-cccccccc||{"error":"message not found"}|400
POST|/api/mail|{"ID":"hand.made","Action":"delete"}|{"error":"invalid message id"}|400
POST|/api/mail|{"Action":"DELETE","ID":"x"}|{"error":"unknown action"}|400
POST|/api/mail|{}|{"error":"unknown action"}|400
POST|/api/mail|{"Action":5}|{"error":"json: cannot unmarshal number into field Action of type string"}|400
POST|/api/mail|{"Action":|{"error":"invalid JSON: parse error at line 1, column 11: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"}|400
POST|/api/mail|{"action":"delete","id":"1700000000000000009-cccccccc"}|{"ok":true}|200
POST|/api/mail|{"action":"delete","id":"1700000000000000001-aaaaaaaa"}|{"ok":true}|200
CASES
expect_true "deleted" "[ ! -e '$M/1700000000000000001-aaaaaaaa.eml' ]"
expect_contains "its read mark stays" "$(cat "$M/.read.json")" '"1700000000000000001-aaaaaaaa":true'

wl_call POST /api/mail '{"Action":"readall"}'
expect_eq "mark all read" "$BODY $(wl_api GET /api/state | jq .mailUnread)" '{"ok":true} 0'
expect_eq "read flags" "$(wl_api GET /api/mail | jq -c 'map(.read)')" "[true,true]"
# A message that can't be deleted (here a folder in its place) is an error, not "ok".
mkdir -p "$M/1700000000000000007-dddddddd.eml/x"
wl_call POST /api/mail '{"Action":"delete","ID":"1700000000000000007-dddddddd"}'
expect_eq "failed delete" "$STATUS $BODY" \
  "400 {\"error\":\"couldn't delete $M/1700000000000000007-dddddddd.eml: is a directory\"}"
rm -r "$M/1700000000000000007-dddddddd.eml"
wl_call POST /api/mail '{"Action":"deleteall"}'
expect_eq "delete all" "$BODY|$(ls -A "$M")|$(wl_api GET /api/mail)" '{"ok":true}||[]'

# ---- A full disk ----
# Marks that can't be saved are never reported as saved: opening shows the
# message unread, "Mark all read" answers the write's error, and both work
# once there is room again.
if [ "$(id -u)" = 0 ]; then
  mount -t tmpfs -o size=64k,mode=0700 tmpfs "$M"
  printf 'Subject: one\r\n\r\nx' > "$M/1700000000000000011-aaaaaaaa.eml"
  printf 'Subject: two\r\n\r\ny' > "$M/1700000000000000012-bbbbbbbb.eml"
  head -c 1M /dev/zero > "$M/.filler" 2>/dev/null
  wl_call GET /api/mail/1700000000000000011-aaaaaaaa
  expect_eq "opened on a full disk" "$STATUS $(jq -c '[.subject, .read]' <<< "$BODY")" '200 ["one",false]'
  wl_call POST /api/mail '{"Action":"readall"}'
  expect_eq "mark all read on a full disk" "$STATUS $BODY" \
    "400 {\"error\":\"write $M/.read.json: no space left on device\"}"
  expect_eq "nothing marked" "$(wl_api GET /api/state | jq .mailUnread) $(ls -A "$M" | grep -c read)" "2 0"
  rm "$M/.filler"
  expect_eq "opened with room" "$(wl_api GET /api/mail/1700000000000000011-aaaaaaaa | jq .read)" true
  wl_call POST /api/mail '{"Action":"readall"}'
  expect_eq "mark all read with room" "$BODY $(wl_api GET /api/state | jq .mailUnread)" '{"ok":true} 0'
  wl_quit
  unmount_mail
else
  echo "SKIP: the full-disk marks need root to mount a small file system"
fi
