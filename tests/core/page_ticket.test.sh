#!/usr/bin/env bash
# Every account can read every process's arguments, so the addresses the panel
# hands to a browser or to the desktop opener carry a single-use ticket, never
# the run token. Stand-in browsers and a stand-in xdg-open, first on PATH,
# record their arguments and environment; each recorded address must open a
# working page once and be refused like a wrong token after that.
source "$(dirname "$0")/../lib.sh"
wl_setup

BIN=$T/bin
REC=$T/recorded
mkdir -p "$BIN"
touch "$REC"
for prog in google-chrome google-chrome-stable microsoft-edge microsoft-edge-stable brave-browser chromium \
  chromium-browser vivaldi vivaldi-stable xdg-open; do
  cat > "$BIN/$prog" <<SH
#!/bin/sh
{
  for a in "\$0" "\$@"; do printf 'arg %s\n' "\$a"; done
  env | sed 's/^/env /'
  echo end
} >> "$REC"
SH
done
chmod 755 "$BIN"/*
export PATH="$BIN:$PATH"

launches() { grep -c '^end$' "$REC"; }
# Waits for launch number N and prints the address it was given.
launched_address() {
  wl_wait_for "[ \$(launches) -ge $1 ]" || { fail "launch $1 never came"; return; }
  awk -v n="$1" '/^end$/ {k++; next} k == n - 1 && /^arg / {print substr($0, 5)}' "$REC" |
    sed -n 's/^--app=//p; /^http/p' | head -1
}

# check_ticketed WHAT ADDRESS PAGE: the address names PAGE with a ticket; the
# first load hands the page the run token, with which the API answers; the
# second load gets exactly what a wrong token gets.
check_ticketed() {
  local what=$1 address=$2 page=$3 first placed second wrong
  expect_eq "$what: address form" "$(grep -cE "^http://$ADDR$page\?ticket=[0-9a-f]{32}\$" <<< "$address")" 1
  first=$(curl -s -w '\n%{http_code}' "$address")
  expect_eq "$what: first load" "${first##*$'\n'}" 200
  placed=$(sed -n "s/.*q.set('t', '\([0-9a-f]*\)').*/\1/p" <<< "$first" | head -1)
  expect_eq "$what: the page holds the token" "$placed" "$TOKEN"
  expect_eq "$what: the page's API call" "$(curl -s -o /dev/null -w '%{http_code}' -H "X-WL-Token: $placed" \
    "http://$ADDR/api/state")" 200
  second=$(curl -s -w '\n%{http_code}' "$address")
  wrong=$(curl -s -w '\n%{http_code}' "http://$ADDR$page?t=0123456789abcdef0123456789abcdef")
  expect_not_contains "$what: second load has no token" "$second" "$TOKEN"
  expect_eq "$what: second load is refused like a wrong token" "$second" "$wrong"
}

# The first window.
unset WENDLOR_NO_WINDOW
wl_start
address=$(launched_address 1)
expect_not_contains "first window's arguments and environment" "$(cat "$REC")" "$TOKEN"
check_ticketed "first window" "$address" /
expect_eq "the token stays in the address file" "$(cat "$ROOT/.panel-url")" "http://$ADDR/?t=$TOKEN"
expect_eq "address file mode" "$(stat -c %a "$ROOT/.panel-url")" 600

# A second start asks the running panel for a ticket.
"$WENDLOR_BIN" > "$T/second.out" 2>&1
expect_eq "second start status" "$?" 0
address=$(launched_address 2)
expect_not_contains "second start's arguments and environment" "$(cat "$REC")" "$TOKEN"
check_ticketed "second start" "$address" /

# The PostgreSQL manager, while a process naming its data folder stands in for PostgreSQL.
perl -e 'sleep 300' "$ROOT/data/postgres" > /dev/null 2>&1 &
PG=$!
wl_call POST /api/open '{"What":"admin:postgres"}'
expect_eq "open the manager" "$STATUS $BODY" '200 {"ok":true}'
address=$(launched_address 3)
expect_not_contains "opener's arguments and environment" "$(cat "$REC")" "$TOKEN"
check_ticketed "PostgreSQL manager" "$address" /pg/
kill "$PG"

# Tickets are given only to a caller with the token.
wl_call POST /api/ticket
expect_eq "ticket with the token" "$STATUS $(grep -cE "^\{\"url\":\"http://$ADDR/\?ticket=[0-9a-f]{32}\"\}\$" <<< "$BODY")" "200 1"
expect_eq "ticket without the token" "$(curl -s -w ' %{http_code}' -X POST "http://$ADDR/api/ticket")" "forbidden
 403"
wl_quit
