#!/usr/bin/env bash
# Entries of the mail folder that aren't messages. The web server's account
# may write there, so it can leave a FIFO, a folder, a link to a file of
# root's or a file too large to open named like a message, or a FIFO or a
# link as the read state. The list, the unread count, opening by id and
# `wendlor mail` all answer at once, leave those entries out or refuse them,
# nothing is read or written through a link, and the panel keeps answering
# afterwards.
source "$(dirname "$0")/../lib.sh"

wl_setup
M=$ROOT/mail
mkdir -p "$M"
printf 'From: a@x\r\nTo: b@x\r\nSubject: First\r\n\r\none' > "$M/1700000000000000001-aaaaaaaa.eml"
printf 'From: a@x\r\nTo: c@x\r\nSubject: Second\r\n\r\ntwo' > "$M/1700000000000000002-bbbbbbbb.eml"
FIFO=1700000000000000003-ffffffff
DIR=1700000000000000004-dddddddd
LINK=1700000000000000005-11111111
HUGE=1700000000000000006-99999999
mkfifo "$M/$FIFO.eml"
mkdir "$M/$DIR.eml"
printf 'From: root@x\r\nSubject: Root only\r\n\r\nsecret' > "$T/root-only"
chmod 600 "$T/root-only"
ln -s "$T/root-only" "$M/$LINK.eml"
# Over the 64 MiB the viewer opens; holes, so it costs no disk.
printf 'Subject: Huge\r\n\r\n' > "$M/$HUGE.eml"
truncate -s 70M "$M/$HUGE.eml"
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
  for id in $FIFO $DIR $LINK $HUGE; do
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

# The read state replaced by a link to a file that marks both read: nothing
# counts as read, and the next mark replaces the link, not the file.
rm "$M/.read.json"
printf '{"1700000000000000001-aaaaaaaa":true,"1700000000000000002-bbbbbbbb":true}' > "$T/read-elsewhere"
ln -s "$T/read-elsewhere" "$M/.read.json"
check "with a link as the read state" 2
ask /api/mail/1700000000000000002-bbbbbbbb
expect_eq "opening marks it read" "$STATUS $(stat -c %F "$M/.read.json")" "200 regular file"
expect_eq "the linked file is untouched" "$(cat "$T/read-elsewhere")" \
  '{"1700000000000000001-aaaaaaaa":true,"1700000000000000002-bbbbbbbb":true}'

# Deleting a link by its id takes the link away, never the file it names.
wl_call POST /api/mail "{\"Action\":\"delete\",\"ID\":\"$LINK\"}"
expect_eq "delete a link" "$STATUS $([ -e "$M/$LINK.eml" ] || [ -L "$M/$LINK.eml" ]; echo $?)" "200 1"
expect_eq "its target stays" "$(tail -c 6 "$T/root-only")" "secret"
expect_true "panel alive" "kill -0 $PANEL_PID"
wl_quit
