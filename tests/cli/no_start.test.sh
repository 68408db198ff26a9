#!/bin/bash
# An address file without a token while a panel runs: every probe is refused,
# the client removes the file and starts a panel process, which finds the
# root folder taken and ends; after its attempts the client gives up.
source "$(dirname "$0")/../lib.sh"
wl_setup
wl_start
echo "http://$ADDR/" > "$ROOT/.panel-url"

out=$(wl_cli status 2>"$T/err"; echo "rc=$?")
expect_eq "nothing printed on standard output" "$out" "rc=1"
expect_eq "notice and error" "$(cat "$T/err")" "Starting Wendlor Panel…
wendlor: Wendlor Panel didn't start (see $ROOT/logs/panel-console.log)"
expect_true "address file removed" "[ ! -e '$ROOT/.panel-url' ]"
expect_eq "only the first panel holds the root" "$(wl_lock_holders)" "$PANEL_PID"
expect_true "first panel still answers" "kill -0 $PANEL_PID"
wl_quit
