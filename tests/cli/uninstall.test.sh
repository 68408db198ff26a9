#!/bin/bash
# The uninstall command: only a typed "yes" goes on (-y and WENDLOR_YES never
# answer it), --yes asks nothing, a running panel is asked to quit first, and
# the clean-up's report is printed; --keep-sites keeps the sites and databases.
source "$(dirname "$0")/../lib.sh"
wl_setup
unset WENDLOR_FOREGROUND
mkdir -p "$ROOT/htdocs/site" "$ROOT/config" "$ROOT/logs"
Q="This removes EVERYTHING in $ROOT, including your websites (htdocs) and databases (data), and undoes what Wendlor Panel changed on this computer.
Type yes to go on: Nothing was removed."

# Answers that don't go on, and flags that don't answer.
while IFS='|' read -r label input args env; do
  out=$(printf "$input" | env $env "$(dirname "$WENDLOR_BIN")/wendlor" uninstall $args)
  expect_eq "$label: status" "$?" 0
  expect_eq "$label: question and refusal" "$out" "$Q"
done <<'CASES'
y|y\n||
yes please|yes please\n||
empty line|\n||
no input at all|||
-y still asks|no\n|-y|
WENDLOR_YES still asks|\n||WENDLOR_YES=1
CASES
out=$(wl_cli uninstall --keep-sites < /dev/null)
expect_contains "keep-sites question" "$out" "This removes Wendlor Panel's servers, settings and logs in $ROOT (your websites and databases are kept)"
expect_true "nothing removed yet" "[ -d '$ROOT/config' ] && [ -f '$ROOT/wendlor.json' ]"

# A running panel is asked to quit; " YES " with spaces and no line feed goes on.
wl_start
pid=$PANEL_PID
out=$(printf '  YES ' | wl_cli uninstall --keep-sites extra words)
expect_eq "status after yes" "$?" 0
expect_true "running panel quit" "! kill -0 $pid"
expect_contains "report lists removed entries" "$out" "  removed  "
expect_contains "report lists kept sites" "$out" "  kept     $ROOT/htdocs"
expect_contains "closing line" "$out" "Wendlor Panel's data is removed."
expect_true "sites kept" "[ -d '$ROOT/htdocs/site' ]"
expect_true "settings removed" "[ ! -e '$ROOT/wendlor.json' ] && [ ! -e '$ROOT/config' ]"
PANEL_PID=

# --yes with no panel: straight to the clean-up, nothing kept.
mkdir -p "$ROOT/logs"
out=$(wl_cli uninstall --yes < /dev/null)
expect_not_contains "--yes asks nothing" "$out" "Type yes"
expect_true "sites removed too" "[ ! -e '$ROOT/htdocs' ]"
expect_true "no panel was started" "[ -z \"\$(wl_lock_holders)\" ]"
