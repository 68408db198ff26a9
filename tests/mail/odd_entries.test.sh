#!/usr/bin/env bash
# Entries of the mail folder that aren't messages. The web server's account
# may write there, so it can leave a FIFO or a folder named like a message, or
# a FIFO as the read state. The list, the unread count, opening by id and
# `wendlor mail` all answer at once, leave those entries out or refuse them,
# and the panel keeps answering afterwards.
source "$(dirname "$0")/../lib.sh"

wl_setup
M=$ROOT/mail
mkdir -p "$M"
printf 'From: a@x\r\nTo: b@x\r\nSubject: First\r\n\r\none' > "$M/1700000000000000001-aaaaaaaa.eml"
printf 'From: a@x\r\nTo: c@x\r\nSubject: Second\r\n\r\ntwo' > "$M/1700000000000000002-bbbbbbbb.eml"
FIFO=1700000000000000003-ffffffff
DIR=1700000000000000004-dddddddd
mkfifo "$M/$FIFO.eml"
mkdir "$M/$DIR.eml"
# The mail watcher lists the folder from the start, before any request.
wl_start

# ask PATH: sets BODY and STATUS. --max-time only keeps a hung panel from
# hanging the test (status 000 then); it measures nothing.
ask() {
  local out
  out=$(curl -s --max-time 20 -w '\n%{http_code}' -H "X-WL-Token: $TOKEN" "http://$ADDR$1")
  STATUS=${out##*$'\n'}
  BODY=${out%$'\n'*}
  BODY=${BODY%$'\n'}  # the line feed that ends each answer
}
REAL="1700000000000000002-bbbbbbbb 1700000000000000001-aaaaaaaa"

# check WHEN: the list, the unread count, each odd entry by id and the client.
check() {
  ask /api/mail
  expect_eq "list $1" "$STATUS $(jq -r 'map(.id) | join(" ")' <<<"$BODY" 2>/dev/null)" "200 $REAL"
  ask /api/state
  expect_eq "unread $1" "$STATUS $(jq .mailUnread <<<"$BODY" 2>/dev/null)" "200 $2"
  for id in $FIFO $DIR; do
    ask "/api/mail/$id"
    expect_eq "open $id $1" "$STATUS $BODY" '400 {"error":"message not found"}'
  done
  local out rc=0
  out=$(timeout 30 "$(dirname "$WENDLOR_BIN")/wendlor" mail 2>&1) || rc=$?
  expect_eq "wendlor mail $1" "$rc $(sed 1d <<<"$out" | awk '{print $NF}' | tr '\n' ' ')" "0 Second First "
}

check "beside a FIFO and a folder" 2
ask /api/mail/1700000000000000001-aaaaaaaa
expect_eq "a real message opens" "$STATUS $(jq -r .subject <<<"$BODY" 2>/dev/null)" "200 First"

# The read state replaced by a FIFO: nothing counts as read, nothing waits.
rm "$M/.read.json"
mkfifo "$M/.read.json"
check "with a FIFO as the read state" 2
expect_true "panel alive" "kill -0 $PANEL_PID"
wl_quit
