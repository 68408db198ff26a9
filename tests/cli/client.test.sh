#!/bin/bash
# The client against the real panel: help, version and unknown words, the
# background start through a stale address file, the status and server
# command errors, quit, and the guard against starting itself.
source "$(dirname "$0")/../lib.sh"
wl_setup
trap 'wl_end_background; wl_cleanup' EXIT
# The client must find its root by itself (the default folder under HOME).
ROOT=$HOME/Wendlor
mkdir -p "$ROOT"
mv "$T/r/wendlor.json" "$ROOT/"
unset WENDLOR_ROOT WENDLOR_FOREGROUND
export WENDLOR_NO_WINDOW=0

EXPECTED_HELP=$(cat <<'HELP'
Wendlor Panel from the terminal

  wendlor status                     servers, ports and warnings
  wendlor start [apache|nginx|mysql|redis|postgres]   start (Apache and MySQL when nothing is named)
  wendlor stop  [apache|nginx|mysql|redis|postgres]   stop
  wendlor restart [apache|nginx|mysql|redis|postgres]
  wendlor sites                      your sites and their addresses
  wendlor new <kind> <name> [src]    PHP: blank, wordpress, laravel, symfony, codeigniter, cakephp, drupal, yii, slim
                                     JavaScript: react, next, vue, svelte, astro, preact, vite · other: static, zip, git
  wendlor open [site|phpmyadmin|htdocs|logs]
  wendlor share <site>               public link through Wendlor Tunnel (tunnel.wendlor.dev)
  wendlor share <site> --server <name> [--name <link>]
                                     Wendlor Tunnel: https://<link>.<tunnel domain> through your server
  wendlor unshare <site>
  wendlor db [list]                  databases
  wendlor db create|drop|backup <name>
  wendlor db import <name> <file.sql>
  wendlor db tables <name>
  wendlor db query <name> "SELECT …"
  wendlor mail [clear]               emails caught by the mail catcher
  wendlor uninstall [--keep-sites]  remove Wendlor Panel's data and settings from this computer (a full clean)
  wendlor logs [apache-error|apache-access|php-error|mysql-error|panel] [--lines N] [-f]
  wendlor ssl                        trust the local HTTPS certificate

Wendlor Sync (your Wendlor servers)
  wendlor servers                    saved servers and whether they're online
  wendlor servers add <https://panel-address> <token> [--name N] [--account A]
  wendlor servers sites <server>     sites and databases on a server
  wendlor servers remove <server>

  wendlor update [install]           check for (and install) new versions
  wendlor quit                       close Wendlor Panel
  wendlor version

Add -y to skip "are you sure" questions.
HELP
)

# --- words answered without a panel ---
for words in "" "help" "-h" "--help" "help db"; do
  # shellcheck disable=SC2086
  out=$(wl_cli $words; echo "rc=$?")
  expect_eq "help for [$words]" "$out" "$EXPECTED_HELP
rc=0"
done
# The text ends with exactly one line feed.
expect_eq "help ends with one line feed" "$(wl_cli | tail -c 2 | od -An -c | tr -d ' ')" '.\n'
# Every described line puts its description in column 38.
expect_eq "description column" \
  "$(wl_cli | awk 'substr($0,1,10)=="  wendlor " && length($0)>37 && substr($0,36,2)=="  " && substr($0,38,1)!=" " {n++} END {print n}')" 11
for words in version -v --version "version extra words"; do
  # shellcheck disable=SC2086
  expect_eq "version for [$words]" "$(wl_cli $words; echo "rc=$?")" "Wendlor Panel 1.0.0
rc=0"
done
expect_true "no panel for help and version" "[ ! -e '$ROOT/.panel-url' ] && [ -z \"\$(wl_lock_holders)\" ]"

# --- a stale address file: the client removes it and starts the panel ---
echo "http://127.0.0.1:$(wl_free_port)/?t=stale" > "$ROOT/.panel-url"
out=$(export WENDLOR_FOREGROUND=1; wl_cli php 2>"$T/err"; echo "rc=$?")
expect_eq "php after a background start" "$(echo "$out" | grep -cE '^PHP ([0-9]+\.[0-9]+\.[0-9]+)?$')" 1
expect_contains "php exit code" "$out" "rc=0"
expect_eq "start notice on standard error" "$(cat "$T/err")" "Starting Wendlor Panel…"
PID=$(wl_lock_holders)
expect_eq "one background panel" "$(echo "$PID" | wc -w)" 1
expect_true "new address written" "! grep -q stale '$ROOT/.panel-url'"
expect_eq "background panel runs the real program" "$(tr '\0' ' ' < /proc/$PID/cmdline)" \
  "$(realpath "$WENDLOR_BIN") --serve "
envOf() { tr '\0' '\n' < "/proc/$PID/environ" | grep "^$1="; }
expect_eq "root passed on" "$(envOf WENDLOR_ROOT)" "WENDLOR_ROOT=$ROOT"
expect_eq "window switched off, inherited value replaced" "$(envOf WENDLOR_NO_WINDOW)" "WENDLOR_NO_WINDOW=1"
# Its output goes to a log other accounts can read: not the foreground
# panel's printed address with the run token.
expect_eq "foreground mode not passed on, inherited value dropped" "$(envOf WENDLOR_FOREGROUND)" ""
expect_eq "own session" "$(ps -o sid= -p "$PID" | tr -d ' ')" "$PID"
expect_true "console log prepared" "[ -f '$ROOT/logs/panel-console.log' ]"

# --- a running panel is used, not started again ---
out=$(wl_cli status 2>"$T/err")
expect_eq "status header" "$(echo "$out" | head -1)" "Wendlor Panel 1.0.0  ($ROOT)"
expect_eq "status empty line" "$(echo "$out" | sed -n 2p)" ""
expect_eq "status table header" "$(echo "$out" | sed -n 3p | tr -s ' ')" "SERVER STATUS PORTS VERSION MEMORY"
expect_eq "one row per server" "$(echo "$out" | sed -n '4,8p' | awk '{print $1}' | tr '\n' ' ')" "Apache Nginx MySQL Redis PostgreSQL "
expect_eq "no notice when running" "$(cat "$T/err")" ""
expect_eq "same panel" "$(wl_lock_holders)" "$PID"
expect_not_contains "no token in the console log" "$(cat "$ROOT/logs/panel-console.log")" \
  "$(sed 's/.*t=//' "$ROOT/.panel-url")"

# --- unknown words and refused server names ---
for word in frobnicate -V --Version; do
  out=$(wl_cli "$word" 2>&1; echo "rc=$?")
  expect_eq "unknown word $word" "$out" "wendlor: unknown command \"$word\" (try: wendlor help)
rc=1"
done
for case in "Apache|Apache: unknown module" "all redis|all: unknown module" "frob|frob: unknown module"; do
  words=${case%%|*}
  # shellcheck disable=SC2086
  out=$(wl_cli start $words 2>&1; echo "rc=$?")
  expect_eq "start $words" "$out" "wendlor: ${case#*|}
rc=1"
done

# --- quit ---
out=$(wl_cli quit 2>&1; echo "rc=$?")
expect_eq "quit" "$out" "Wendlor Panel is closing.
rc=0"
expect_true "panel ended" "WAIT_SECS=20 wl_wait_for '[ -z \"\$(wl_lock_holders)\" ] && [ ! -e \"$ROOT/.panel-url\" ]'"

# --- an unknown word with no panel running starts one first ---
out=$(wl_cli frobnicate 2>&1; echo "rc=$?")
expect_eq "unknown word after a start" "$out" "Starting Wendlor Panel…
wendlor: unknown command \"frobnicate\" (try: wendlor help)
rc=1"
expect_eq "panel started for it" "$(wl_lock_holders | wc -w)" 1
wl_end_background

# --- a program file named like the client refuses to start itself ---
mkdir -p "$T/bin"
cp "$WENDLOR_BIN" "$T/bin/wendlor"
out=$("$T/bin/wendlor" status 2>&1; echo "rc=$?")
expect_contains "guard error" "$out" "wendlor: couldn't start Wendlor Panel: the program file $T/bin/wendlor is itself named wendlor"
expect_contains "guard exit code" "$out" "rc=1"
expect_eq "nothing started" "$(wl_lock_holders)" ""
